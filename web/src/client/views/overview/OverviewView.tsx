// Placeholder until the view is built.
export function OverviewView() {
  return <section class="view-placeholder" />;
}
