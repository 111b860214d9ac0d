// The history filters. The frame re-creates the form whenever the service's applied filters
// change, so it always starts from what the service actually applied.
import { useState } from 'preact/hooks';
import type { Dashboard, Filters } from '../../profile/types';

const PLACEMENTS = [1, 2, 3, 4, 5, 6, 7, 8];
const PERIODS: [number, string][] = [
  [7, 'Past 7 days'],
  [30, 'Past 30 days'],
  [90, 'Past 90 days'],
  [365, 'Past year'],
];

export interface FilterFormProps {
  applied: Dashboard['filters']['applied'];
  champions: string[];
  onApply: (filters: Filters) => void;
}

function text(value: number | string | undefined): string {
  return value === undefined ? '' : String(value);
}

export function FilterForm({ applied, champions, onApply }: FilterFormProps) {
  const [champion, setChampion] = useState(text(applied.champion));
  const [placement, setPlacement] = useState(text(applied.placementMax));
  const [days, setDays] = useState(text(applied.days));
  // A champion the service applied stays selectable even when it is not offered any more.
  const offered =
    champion !== '' && !champions.includes(champion) ? [champion, ...champions] : champions;

  const apply = (event: Event) => {
    event.preventDefault();
    const filters: Filters = {};
    if (champion !== '') filters.champion = champion;
    if (placement !== '') filters.placementMax = Number(placement);
    if (days !== '') filters.days = Number(days);
    onApply(filters);
  };
  const clear = () => {
    setChampion('');
    setPlacement('');
    setDays('');
    onApply({});
  };
  const value = (event: Event) => (event.currentTarget as HTMLSelectElement).value;

  return (
    <form class="history-filters" onSubmit={apply}>
      <label class="field">
        <span class="field-label">Champion</span>
        <select value={champion} onChange={(event) => setChampion(value(event))}>
          <option value="">All champions</option>
          {offered.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="field-label">Best placement</span>
        <select value={placement} onChange={(event) => setPlacement(value(event))}>
          <option value="">Any result</option>
          {PLACEMENTS.map((rank) => (
            <option key={rank} value={String(rank)}>
              Top {rank}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="field-label">Played</span>
        <select value={days} onChange={(event) => setDays(value(event))}>
          <option value="">All time</option>
          {PERIODS.map(([count, label]) => (
            <option key={count} value={String(count)}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <div class="history-filter-actions">
        <button type="submit" class="button button-primary button-small">
          Apply
        </button>
        <button type="button" class="button button-ghost button-small" onClick={clear}>
          Clear
        </button>
      </div>
    </form>
  );
}
