// The form that posts a new party to the board's region.
import { postParty } from './partyApi';

export interface PartyCreateFormProps {
  region: string;
  busy: boolean;
  onRefused(problem: string): void;
  runAction(work: () => Promise<void>): Promise<boolean>;
  onPosted(): void;
}

const VISIBLE_FOR = [30, 60, 90, 120] as const;

export function PartyCreateForm({
  region,
  busy,
  onRefused,
  runAction,
  onPosted,
}: PartyCreateFormProps) {
  const submit = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    const data = new FormData(form);
    const partySize = Number(data.get('partySize'));
    const playersNeeded = Number(data.get('playersNeeded'));
    if (playersNeeded >= partySize) {
      onRefused('A duo has room for one teammate. Choose Trio to request two players.');
      return;
    }
    const posted = await runAction(() =>
      postParty({
        title: String(data.get('title') ?? ''),
        message: String(data.get('message') ?? ''),
        platform: region,
        language: String(data.get('language') ?? ''),
        partySize,
        playersNeeded,
        expiresInMinutes: Number(data.get('expiresInMinutes')),
        voiceChat: data.get('voiceChat') !== null,
      }),
    );
    if (posted) {
      form.reset();
      onPosted();
    }
  };

  return (
    <form
      class="cq-panel cq-form cq-create"
      aria-labelledby="cq-create-title"
      onSubmit={(event) => void submit(event)}
    >
      <h3 id="cq-create-title">New party</h3>
      <label class="cq-field">
        <span>Title</span>
        <input name="title" minLength={3} maxLength={80} required />
      </label>
      <label class="cq-field">
        <span>What are you looking for?</span>
        <textarea name="message" rows={3} minLength={3} maxLength={500} required />
      </label>
      <div class="cq-create-row">
        <label class="cq-field">
          <span>Party size</span>
          <select name="partySize">
            <option value="2" selected>
              Duo
            </option>
            <option value="3">Trio</option>
          </select>
        </label>
        <label class="cq-field">
          <span>Players needed</span>
          <select name="playersNeeded">
            <option value="1" selected>
              1 player
            </option>
            <option value="2">2 players (trio)</option>
          </select>
        </label>
        <label class="cq-field">
          <span>Language</span>
          <input name="language" defaultValue="English" minLength={2} maxLength={32} required />
        </label>
        <label class="cq-field">
          <span>Visible for</span>
          <select name="expiresInMinutes">
            {VISIBLE_FOR.map((minutes) => (
              <option key={minutes} value={String(minutes)} selected={minutes === 60}>
                {minutes} minutes
              </option>
            ))}
          </select>
        </label>
      </div>
      <label class="cq-check">
        <input name="voiceChat" type="checkbox" /> Voice chat preferred
      </label>
      <button type="submit" class="cq-button cq-button-primary" disabled={busy}>
        {busy ? 'Posting…' : 'Post party'}
      </button>
    </form>
  );
}
