// Placeholder until the view is built.
export function AccountView() {
  return <section class="view-placeholder" />;
}
