// Placeholder until the view is built.
export function ChampionRecordView() {
  return <section class="view-placeholder" />;
}
