// Placeholder until the view is built.
export function CompanionView({ preferredChampion }: { preferredChampion: string | null }) {
  return <section class="view-placeholder" data-champion={preferredChampion ?? undefined} />;
}
