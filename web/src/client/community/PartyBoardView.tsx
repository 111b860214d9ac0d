// Placeholder until the view is built.
export function PartyBoardView() {
  return <section class="view-placeholder" />;
}
