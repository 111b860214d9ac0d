// "#" and the placement, tinted by rank; every placement past 8 shares the styling of 8.
export function PlacementChip({ placement }: { placement: number }) {
  const tier = Math.max(1, Math.min(placement, 8));
  return <span class={`placement-chip placement-${tier}`}>#{placement}</span>;
}
