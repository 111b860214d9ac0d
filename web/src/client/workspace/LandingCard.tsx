// What the profile views show before a profile is tracked: an invitation to look one up.
import { Database, Search, Shield, Sparkles } from 'lucide-preact';
import { useWorkspace } from './context';

export function LandingCard() {
  const { openLookup } = useWorkspace();
  return (
    <section class="card no-profile" aria-labelledby="landing-title">
      <div class="landing-mark" aria-hidden="true">
        <span class="landing-mark-image" />
      </div>
      <p class="eyebrow">{`${__QB_SETTINGS__.platformName} companion`}</p>
      <h2 id="landing-title">Choose a Riot ID to begin</h2>
      <p class="landing-text">
        Open a compact, personal Arena workspace for any tracked Riot profile. No community account
        is required for public tracker data.
      </p>
      <button type="button" class="button button-primary" onClick={openLookup}>
        <Search size={16} aria-hidden="true" /> Look up Riot ID
      </button>
      <ul class="landing-notes">
        <li>
          <Shield size={16} aria-hidden="true" />
          Personal performance data
        </li>
        <li>
          <Database size={16} aria-hidden="true" />
          Stored match history
        </li>
        <li>
          <Sparkles size={16} aria-hidden="true" />
          Celestial Vorlith
        </li>
      </ul>
    </section>
  );
}
