// Every view against generated service answers. For each request a view makes, the fake shell
// answers with something drawn from a wide space: the right record with members removed,
// replaced or added, plain junk (null, {}, [], strings, numbers), very long lists, deep nesting,
// other 2xx, 4xx and 5xx statuses with and without an envelope, both 502 envelopes of the relay,
// a result that is no desktop response at all, and a call the shell rejects. Whatever comes,
// the view must not throw (during rendering, in an effect, or as an unhandled rejection) and
// must end in one of its own states once every answer is in: its content, its empty state or
// its failure sentence, never a loading line.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { Component } from 'preact';
import type { ComponentChildren, VNode } from 'preact';
import { useEffect } from 'preact/hooks';
import fc from 'fast-check';
import { afterAll, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../shared/testing/fakeBridge';
import type { DesktopRequest } from '../shared/commands';
import { CommunityProvider } from './community/CommunityProvider';
import { AccountView } from './community/AccountView';
import { PartyBoardView } from './community/PartyBoardView';
import { PartyChat } from './community/PartyChat';
import { ProfileProvider, useProfile } from './profile/ProfileContext';
import { dashboard, job, matchRow, participant, player } from './profile/testing';
import type { RealtimeModule } from './realtime';
import { ChampionRecordView } from './views/champions/ChampionRecordView';
import { CompanionView } from './views/companion/CompanionView';
import { MatchDetailsDialog } from './views/history/MatchDetailsDialog';
import { MatchHistoryView } from './views/history/MatchHistoryView';
import { OverviewView } from './views/overview/OverviewView';
import { VorlithView } from './views/vorlith/VorlithView';

// A hundred generated cases per view keep each property within seconds on a loaded machine;
// QB_PROPERTY_RUNS asks for more when hunting.
const RUNS = Number(process.env['QB_PROPERTY_RUNS'] ?? 100);
const casesRun: Record<string, number> = {};
// Only a guard against a hang: page tests run beside native builds on a loaded machine.
const HANG_GUARD_MS = 300_000;

afterAll(() => {
  // The count of generated cases each view went through, for the record of the run.
  console.info(`generated cases per view: ${JSON.stringify(casesRun)}`);
});

// ---- Generated answers ----

type Outcome = { kind: 'reply'; value: unknown } | { kind: 'reject' };

function nest(depth: number): unknown {
  let value: unknown = { leaf: true };
  for (let level = 0; level < depth; level += 1) {
    value = level % 2 === 0 ? { inner: value } : [value];
  }
  return value;
}

const junk: fc.Arbitrary<unknown> = fc.oneof(
  fc.constantFrom(null, {}, [], '', 'null', 0, -1, 1.5, true, false),
  fc.string(),
  fc.double(),
  fc.jsonValue({ maxDepth: 3 }),
  fc.integer({ min: 100, max: 600 }).map(nest),
  fc.integer({ min: 2000, max: 3000 }).map((length) => Array.from({ length }, (_, i) => i)),
);

// Every path to a member or entry of a JSON value, the value itself excluded.
function paths(value: unknown, prefix: (string | number)[] = []): (string | number)[][] {
  if (typeof value !== 'object' || value === null) return [];
  const keys: (string | number)[] = Array.isArray(value)
    ? value.map((_, index) => index)
    : Object.keys(value);
  return keys.flatMap((key) => [
    [...prefix, key],
    ...paths((value as Record<string | number, unknown>)[key], [...prefix, key]),
  ]);
}

interface Change {
  at: number;
  how: 'remove' | 'replace' | 'add' | 'lengthen';
  value: unknown;
}

function applyChange(base: unknown, change: Change): unknown {
  const copy = JSON.parse(JSON.stringify(base)) as unknown;
  const all = paths(copy);
  if (all.length === 0) return copy;
  const path = all[change.at % all.length] as (string | number)[];
  let parent = copy as Record<string | number, unknown>;
  for (const key of path.slice(0, -1)) parent = parent[key] as Record<string | number, unknown>;
  const key = path.at(-1) as string | number;
  switch (change.how) {
    case 'remove':
      if (Array.isArray(parent)) parent.splice(Number(key), 1);
      else parent[key] = undefined;
      break;
    case 'replace':
      parent[key] = change.value;
      break;
    case 'add':
      if (typeof parent[key] === 'object' && parent[key] !== null && !Array.isArray(parent[key])) {
        (parent[key] as Record<string, unknown>)['unexpectedMember'] = change.value;
      } else {
        parent[key] = { unexpectedMember: change.value };
      }
      break;
    case 'lengthen':
      // A long list of the entry that is there: many rows, each one readable.
      if (Array.isArray(parent)) {
        const entry = parent[Number(key)];
        parent.push(...Array.from({ length: 60 }, () => entry));
      }
      break;
  }
  // Serialising drops members set to undefined, as an answer without them would come.
  return JSON.parse(JSON.stringify(copy)) as unknown;
}

const change: fc.Arbitrary<Change> = fc.record({
  at: fc.nat(),
  how: fc.constantFrom('remove', 'replace', 'add', 'lengthen'),
  value: junk,
});

// A body for a request whose right answer is `valid`: mostly that answer bent a little, so the
// view goes deep into its rendering, and sometimes something else entirely.
function bodyFor(valid: unknown): fc.Arbitrary<unknown> {
  return fc.oneof(
    { weight: 2, arbitrary: fc.constant(valid) },
    {
      weight: 5,
      arbitrary: fc
        .array(change, { minLength: 1, maxLength: 3 })
        .map((changes) => changes.reduce(applyChange, valid)),
    },
    { weight: 2, arbitrary: junk },
  );
}

const envelope = fc.record({
  error: fc.record({ code: fc.string(), message: fc.string() }, { requiredKeys: ['code'] }),
});

function outcomeFor(valid: unknown): fc.Arbitrary<Outcome> {
  const reply = (value: fc.Arbitrary<unknown>) =>
    value.map((v): Outcome => ({ kind: 'reply', value: v }));
  return fc.oneof(
    { weight: 8, arbitrary: reply(bodyFor(valid).map((body) => ({ status: 200, body }))) },
    {
      weight: 1,
      arbitrary: reply(
        fc.record({ status: fc.constantFrom(201, 202, 204, 299), body: bodyFor(valid) }),
      ),
    },
    {
      weight: 2,
      arbitrary: reply(
        fc.record({
          status: fc.constantFrom(400, 401, 403, 404, 409, 429, 500, 503),
          body: fc.oneof(envelope, junk),
        }),
      ),
    },
    {
      weight: 1,
      arbitrary: reply(
        fc.constantFrom(
          {
            status: 502,
            body: {
              error: {
                code: 'REMOTE_REDIRECT_BLOCKED',
                message: 'The data service returned an unexpected redirect.',
              },
            },
          },
          {
            status: 502,
            body: {
              error: {
                code: 'INVALID_SERVER_RESPONSE',
                message: 'Quenbrastile returned an invalid data response.',
              },
            },
          },
        ),
      ),
    },
    // A result that is no desktop response at all.
    { weight: 1, arbitrary: reply(junk) },
    { weight: 1, arbitrary: fc.constant<Outcome>({ kind: 'reject' }) },
  );
}

// Answers for one kind of request, in order; the last one repeats.
function outcomesFor(valid: unknown): fc.Arbitrary<Outcome[]> {
  return fc.array(outcomeFor(valid), { minLength: 1, maxLength: 3 });
}

// ---- Running a view against a script ----

type Script = Record<string, Outcome[]>;

// Errors caught from the tree, as an error boundary would see them; the test fails on any.
class Catcher extends Component<{ errors: unknown[]; children: ComponentChildren }> {
  override componentDidCatch(error: unknown): void {
    this.props.errors.push(error);
  }
  override render() {
    return this.props.children;
  }
}

interface Run {
  errors: unknown[];
  settle(): Promise<void>;
}

async function runView(
  kindOf: (request: DesktopRequest) => string,
  script: Script,
  tree: VNode,
  drive: (run: Run) => Promise<void> = async () => {},
): Promise<unknown[]> {
  const errors: unknown[] = [];
  const onError = (event: ErrorEvent) => errors.push(event.error ?? event.message);
  const onRejection = (reason: unknown) => errors.push(reason);
  window.addEventListener('error', onError);
  process.on('unhandledRejection', onRejection);
  const served: Record<string, number> = {};
  const bridge = installFakeBridge({
    desktop_request: ({ request }: { request: DesktopRequest }) => {
      const kind = kindOf(request);
      const list = script[kind];
      if (list === undefined) return { status: 404, body: { error: { code: 'X', message: kind } } };
      const index = served[kind] ?? 0;
      served[kind] = index + 1;
      const outcome = list[Math.min(index, list.length - 1)] as Outcome;
      if (outcome.kind === 'reject') throw 'The data service could not be reached.';
      return outcome.value;
    },
  });
  const settle = async () => {
    for (let round = 0; round < 6; round += 1) await act(() => bridge.settle());
  };
  try {
    render(<Catcher errors={errors}>{tree}</Catcher>);
    await settle();
    await drive({ errors, settle });
    await settle();
    // Give a rejection that nobody handled the turn Node needs to report it.
    await new Promise((resolve) => setTimeout(resolve, 0));
  } finally {
    window.removeEventListener('error', onError);
    process.off('unhandledRejection', onRejection);
  }
  return errors;
}

function count(view: string): void {
  casesRun[view] = (casesRun[view] ?? 0) + 1;
}

const text = (value: string | RegExp) => screen.queryAllByText(value).length > 0;
const alertHeading = (heading: string) =>
  screen
    .queryAllByRole('alert')
    .some((alert) => alert.querySelector('h3')?.textContent === heading);

// ---- The profile views ----

const TRACKED = player();

function Track() {
  const { track } = useProfile();
  useEffect(() => track(TRACKED), []);
  return null;
}

function profileTree(view: VNode): VNode {
  return (
    <ProfileProvider onTracked={() => {}}>
      <Track />
      {view}
      <MatchDetailsDialog />
    </ProfileProvider>
  );
}

function profileKind(request: DesktopRequest): string {
  if (request.path.startsWith('/api/desktop/v2/player/')) return 'dashboard';
  if (request.path.startsWith('/api/matches/')) return 'match';
  if (request.method === 'POST') return 'syncStart';
  return 'syncStatus';
}

const validDashboard = dashboard({
  latestSyncJob: job({ status: 'SUCCEEDED', matchesImported: 3 }),
  championJourney: [
    {
      championId: 103,
      championName: 'Ahri',
      iconPath: null,
      games: 30,
      wins: 4,
      top3Count: 12,
      top3Rate: 0.4,
      averagePlacement: 3.2,
      stars: 3,
    },
  ],
  vorlith: {
    tier: { name: 'Dim Ember' },
    nextTier: { name: 'Radiant Quasar', minimumResonance: 500 },
    resonance: 234,
    achievements: [
      {
        id: 'first-light',
        name: 'First Light',
        description: 'Play a match.',
        apex: false,
        unlocked: true,
        current: 1,
        target: 1,
        progressLabel: 'matches',
      },
      {
        id: 'the-singularity',
        name: 'The Singularity',
        description: 'Everything.',
        apex: true,
        unlocked: false,
        current: 3,
        target: 100,
        progressLabel: 'wins',
      },
    ],
    singularityUnlocked: false,
  },
  matches: [matchRow(), matchRow({ matchId: 'EUW1_7101', placement: 6 })],
});

const validMatch = {
  match: {
    gameCreatedAt: '2026-02-27T18:30:00Z',
    gameDuration: 1265,
    teamCount: 8,
    gameVersion: '14.1',
  },
  subteams: [
    {
      subteamId: 1,
      placement: 2,
      participants: [
        participant({ augments: [{ id: 1, slot: 1, name: 'Jeweled', iconPath: null }] }),
      ],
    },
  ],
  topHalfBoundary: 4,
  unassignedParticipants: [participant({ championName: 'Lux' })],
};

const profileScript = fc.record({
  dashboard: outcomesFor(validDashboard),
  match: outcomesFor(validMatch),
  syncStart: outcomesFor({ job: job({ status: 'PENDING' }), alreadyRunning: false }),
  syncStatus: outcomesFor({ job: job({ status: 'SUCCEEDED' }) }),
});

function noLoadingLeft(...lines: string[]): void {
  for (const line of lines) expect(text(line), `still showing "${line}"`).toBe(false);
}

interface ProfileCase {
  name: string;
  view: () => VNode;
  // True when the view shows its content, its empty state or its failure.
  settled: () => boolean;
  loading: string;
  // What the view lets the user do that makes further requests.
  drive?: (run: Run) => Promise<void>;
}

async function openFirstMatch(run: Run): Promise<void> {
  const row = document.querySelector<HTMLButtonElement>('.match-row');
  if (row === null) return;
  fireEvent.click(row);
  await run.settle();
  const dialog = screen.getByRole('dialog');
  noLoadingLeft('Loading stored match details…');
  const shown =
    alertHeading('Match details are unavailable') ||
    within(dialog).queryAllByText(/teams · Patch/).length > 0;
  expect(shown, 'the match dialog ends in its content or its failure').toBe(true);
}

async function startSyncs(run: Run): Promise<void> {
  for (const name of ['Update recent', 'Import full history']) {
    const button = screen.queryByRole('button', { name: new RegExp(name) });
    if (button !== null && !(button as HTMLButtonElement).disabled) {
      fireEvent.click(button);
      await run.settle();
    }
  }
}

const profileCases: ProfileCase[] = [
  {
    name: 'Overview',
    view: () => <OverviewView />,
    settled: () => text('Tracked Riot profile') || alertHeading('Something could not load'),
    loading: 'Loading this Arena profile…',
    drive: startSyncs,
  },
  {
    name: 'Match history',
    view: () => <MatchHistoryView />,
    settled: () => text('Stored Arena games') || alertHeading('Match history is unavailable'),
    loading: 'Loading match history…',
    drive: openFirstMatch,
  },
  {
    name: 'Champion record',
    view: () => <ChampionRecordView />,
    settled: () =>
      text('Personal Arena progress') || alertHeading('Champion record is unavailable'),
    loading: 'Loading champion records…',
  },
  {
    name: 'Vorlith',
    view: () => <VorlithView />,
    settled: () =>
      screen.queryAllByRole('list', { name: 'Vorlith milestones' }).length > 0 ||
      text('Progress is waiting for the desktop contract') ||
      alertHeading('Vorlith is unavailable'),
    loading: 'Loading your Celestial Vorlith…',
  },
];

describe('views against generated answers', () => {
  it.each(profileCases)(
    '$name never throws and ends in one of its states',
    async ({ name, view, settled, loading, drive }) => {
      await fc.assert(
        fc.asyncProperty(profileScript, async (script) => {
          count(name);
          try {
            const errors = await runView(profileKind, script, profileTree(view()), drive);
            expect(errors).toEqual([]);
            noLoadingLeft(loading, 'Loading your Arena data…');
            expect(settled(), `${name} ends in its content, empty state or failure`).toBe(true);
          } finally {
            cleanup();
          }
        }),
        { numRuns: RUNS },
      );
    },
    HANG_GUARD_MS,
  );

  // ---- Dudod Izuzirezo ----

  const AS_OF = '2026-12-14T06:00:00.000Z';
  const companionScript = fc.record({
    index: outcomesFor({
      view: 'index',
      index: { asOf: AS_OF, cohorts: [{ patch: '15.10', teams: 8, platform: 'EUW1' }] },
    }),
    overview: outcomesFor({
      view: 'overview',
      overview: {
        asOf: AS_OF,
        matches: 12_345,
        contributors: 321,
        champions: [
          {
            id: 103,
            name: 'Ahri',
            iconPath: null,
            games: 140,
            pickRate: 0.25,
            averagePlacement: 3.4,
          },
          {
            id: 21,
            name: 'Miss Fortune',
            iconPath: null,
            games: 90,
            pickRate: 0.2,
            averagePlacement: 4,
          },
        ],
      },
    }),
    detail: outcomesFor({
      view: 'detail',
      detail: {
        gamesWithAugments: 130,
        gamesWithItems: 128,
        augments: [
          {
            id: 1,
            name: 'Jeweled',
            category: 'Prismatic',
            iconPath: null,
            usageRate: 0.5,
            games: 40,
          },
        ],
        items: [],
      },
    }),
  });

  it(
    'Dudod Izuzirezo never throws and ends in one of its states',
    async () => {
      await fc.assert(
        fc.asyncProperty(companionScript, async (script) => {
          count('Dudod Izuzirezo');
          try {
            const kind = (request: DesktopRequest) =>
              new URL(request.path, 'https://x.test').searchParams.get('view') ?? 'none';
            const errors = await runView(kind, script, <CompanionView preferredChampion="Ahri" />);
            expect(errors).toEqual([]);
            noLoadingLeft(
              'Loading the Dudod Izuzirezo sample…',
              'Preparing the Companion sample…',
              'Loading recorded picks…',
            );
            const settled =
              screen.queryAllByRole('heading', { name: 'Dudod Izuzirezo' }).length > 0 ||
              text('Dudod Izuzirezo could not load this sample') ||
              text('No verified Dudod Izuzirezo sample yet');
            expect(settled, 'Dudod Izuzirezo ends in its content, empty state or failure').toBe(
              true,
            );
          } finally {
            cleanup();
          }
        }),
        { numRuns: RUNS },
      );
    },
    HANG_GUARD_MS,
  );

  // ---- The community views ----

  const HOST = 'host0000000000000000001';
  const PARTY = 'post00000000000000000001';
  const signedIn = {
    signedIn: true,
    profile: { id: HOST, handle: 'Host_One' },
    user: { email: 'host@example.test', emailVerified: true },
  };
  const party = {
    id: PARTY,
    title: 'Duo for gold',
    message: 'Chill games',
    platform: 'eun1',
    language: 'English',
    expiresAt: '2099-01-01T00:00:00Z',
    partySize: 2,
    members: [{ profileId: HOST, profile: { handle: 'Host_One' }, role: 'HOST' }],
    author: { handle: 'Host_One' },
    authorId: HOST,
    viewerIsMember: true,
    request: null,
  };
  const boardAnswer = { posts: [party], requests: [], profile: { id: HOST } };

  function communityKind(request: DesktopRequest): string {
    const path = request.path;
    if (path.endsWith('/auth/session')) return 'session';
    if (path.startsWith('/api/lfg/posts?')) return 'board';
    if (path.endsWith('/messages')) return 'messages';
    if (path.endsWith('/realtime-token')) return 'grant';
    return 'other';
  }

  const fixed = (value: unknown): Outcome[] => [
    { kind: 'reply', value: { status: 200, body: value } },
  ];
  const neverLoaded = () => Promise.reject(new Error('No realtime in this test.'));

  it(
    'My account never throws and ends in one of its states',
    async () => {
      await fc.assert(
        fc.asyncProperty(outcomesFor(signedIn), async (session) => {
          count('account');
          try {
            const tree = (
              <CommunityProvider>
                <AccountView />
              </CommunityProvider>
            );
            const errors = await runView(communityKind, { session }, tree);
            expect(errors).toEqual([]);
            const settled = text('YOUR COMMUNITY ACCOUNT') || text('QUENBRASTILE ACCOUNT');
            expect(settled, 'My account shows the signed-in or the signed-out screen').toBe(true);
          } finally {
            cleanup();
          }
        }),
        { numRuns: RUNS },
      );
    },
    HANG_GUARD_MS,
  );

  it(
    'Rizod Ideva never throws and ends in one of its states',
    async () => {
      await fc.assert(
        fc.asyncProperty(
          outcomesFor(signedIn),
          outcomesFor(boardAnswer),
          async (session, board) => {
            count('party board');
            try {
              const tree = (
                <CommunityProvider>
                  <PartyBoardView />
                </CommunityProvider>
              );
              const errors = await runView(communityKind, { session, board }, tree);
              expect(errors).toEqual([]);
              noLoadingLeft('Loading parties…');
              const settled =
                text('Party list unavailable.') ||
                text('No open parties here yet.') ||
                document.querySelectorAll('.cq-party').length > 0;
              expect(settled, 'Rizod Ideva ends in its list, empty state or failure').toBe(true);
            } finally {
              cleanup();
            }
          },
        ),
        { numRuns: RUNS },
      );
    },
    HANG_GUARD_MS,
  );

  it(
    'the party chat never throws and ends in one of its states',
    async () => {
      await fc.assert(
        fc.asyncProperty(
          outcomesFor({ messages: [], post: party }).chain((messages) =>
            fc.record({
              messages: fc.constant(messages),
              grant: outcomesFor({ realtime: { enabled: false, retryable: false } }),
            }),
          ),
          async ({ messages, grant }) => {
            count('party chat');
            try {
              const tree = (
                <CommunityProvider>
                  <PartyBoardView />
                  <PartyChat
                    loadRealtime={neverLoaded as unknown as () => Promise<RealtimeModule>}
                    confirm={() => true}
                  />
                </CommunityProvider>
              );
              const script = {
                session: fixed(signedIn),
                board: fixed(boardAnswer),
                messages,
                grant,
              };
              const errors = await runView(communityKind, script, tree, async (run) => {
                const card = document.querySelector('.cq-party');
                if (card === null) throw new Error('The fixed board did not show its party.');
                fireEvent.click(
                  within(card as HTMLElement).getByRole('button', { name: 'Party chat' }),
                );
                await run.settle();
              });
              expect(errors).toEqual([]);
              const panel = screen.getByRole('region', { name: /^Party chat:/ });
              const settled =
                within(panel).queryAllByRole('article').length > 0 ||
                within(panel).queryAllByText('Say hello to your party.').length > 0 ||
                within(panel).queryAllByText(
                  'This party has closed, expired, or you no longer have access.',
                ).length > 0;
              expect(settled, 'the chat shows its messages, its greeting or its closed state').toBe(
                true,
              );
            } finally {
              cleanup();
            }
          },
        ),
        { numRuns: RUNS },
      );
    },
    HANG_GUARD_MS,
  );
});
