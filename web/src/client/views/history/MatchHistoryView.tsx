// Placeholder until the view is built.
export function MatchHistoryView() {
  return <section class="view-placeholder" />;
}
