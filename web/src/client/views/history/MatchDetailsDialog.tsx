// Placeholder until the view is built.
export function MatchDetailsDialog() {
  return <section class="view-placeholder" />;
}
