// Placeholder until the view is built.
export function VorlithView() {
  return <section class="view-placeholder" />;
}
