// Reading the server's Celestial Vorlith record for display. The service calculates tier,
// resonance and milestones; the client only counts, clamps and words what it received.
import type { VorlithAchievement, VorlithRecord } from '../../profile/types';
import { formatCount } from '../../ui/format';

const APEX_ID = 'the-singularity';

export interface VorlithPath {
  apex: VorlithAchievement | null;
  milestones: VorlithAchievement[];
}

export function splitPath(record: VorlithRecord): VorlithPath {
  const achievements = Array.isArray(record.achievements) ? record.achievements : [];
  return {
    apex: achievements.find((a) => a.apex === true || a.id === APEX_ID) ?? null,
    milestones: achievements.filter((a) => a.apex !== true),
  };
}

// How much resonance the next tier still needs; null when the path is complete.
export function resonanceNeeded(record: VorlithRecord): number | null {
  if (record.nextTier === null || record.nextTier === undefined) return null;
  return Math.max(0, record.nextTier.minimumResonance - record.resonance);
}

// Percent of the milestone reached, 0 to 100; a milestone without a positive target shows none.
export function milestoneProgress(achievement: VorlithAchievement): number {
  if (!(achievement.target > 0)) return 0;
  return Math.min(100, Math.round((achievement.current / achievement.target) * 100));
}

export function shownValue(achievement: VorlithAchievement): number {
  return Math.min(achievement.current, achievement.target);
}

export function progressText(achievement: VorlithAchievement): string {
  return `${formatCount(shownValue(achievement))} / ${formatCount(achievement.target)} ${achievement.progressLabel}`;
}

// "1,234 resonance · 3 of 5 milestones awakened · 266 to Radiant Quasar."
export function headerLine(record: VorlithRecord, path: VorlithPath): string {
  const unlocked = path.milestones.filter((m) => m.unlocked === true).length;
  const needed = resonanceNeeded(record);
  const next =
    needed === null || record.nextTier === null
      ? ' · Path complete'
      : ` · ${formatCount(needed)} to ${record.nextTier.name}`;
  return (
    `${formatCount(record.resonance)} resonance · ${formatCount(unlocked)} of ` +
    `${formatCount(path.milestones.length)} milestones awakened${next}.`
  );
}
