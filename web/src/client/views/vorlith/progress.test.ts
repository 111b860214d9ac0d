import { describe, expect, it } from 'vitest';
import type { VorlithAchievement, VorlithRecord } from '../../profile/types';
import {
  headerLine,
  milestoneProgress,
  progressText,
  resonanceNeeded,
  shownValue,
  splitPath,
} from './progress';

const goal = (
  id: string,
  current: number,
  target: number,
  extra: Partial<VorlithAchievement> = {},
): VorlithAchievement => ({
  id,
  name: id,
  description: '',
  apex: false,
  unlocked: current >= target,
  current,
  target,
  progressLabel: 'wins',
  ...extra,
});

const record = (extra: Partial<VorlithRecord> = {}): VorlithRecord => ({
  tier: { name: 'Bright Pulsar' },
  nextTier: { name: 'Radiant Quasar', minimumResonance: 3000 },
  resonance: 2734,
  achievements: [
    goal('first-light', 5, 1),
    goal('the-singularity', 3, 30),
    goal('steady-orbit', 180, 250),
    goal('crown', 1, 2, { apex: true }),
  ],
  singularityUnlocked: false,
  ...extra,
});

describe('Vorlith path', () => {
  it('takes the first apex (by flag or by id) and keeps the milestones in order', () => {
    const path = splitPath(record());
    expect(path.apex?.id).toBe('the-singularity');
    expect(path.milestones.map((m) => m.id)).toEqual([
      'first-light',
      'the-singularity',
      'steady-orbit',
    ]);
    expect(splitPath(record({ achievements: [goal('a', 0, 1)] })).apex).toBeNull();
  });

  it.each([
    ['below the next tier', 2734, 3000, 266],
    ['past the next tier', 3100, 3000, 0],
  ])('needs the rest of the resonance %s', (_name, resonance, minimum, needed) => {
    expect(
      resonanceNeeded(record({ resonance, nextTier: { name: 'X', minimumResonance: minimum } })),
    ).toBe(needed);
  });

  it.each([
    ['half way', 5, 10, 50, 5],
    ['a rounded share', 2, 3, 67, 2],
    ['beyond the target', 12, 10, 100, 10],
    ['a target of zero', 4, 0, 0, 0],
    ['a negative target', 4, -3, 0, -3],
  ])('shows %s', (_name, current, target, percent, shown) => {
    const milestone = goal('m', current, target);
    expect(milestoneProgress(milestone)).toBe(percent);
    expect(shownValue(milestone)).toBe(shown);
  });

  it('words the header line with the next tier or the completed path', () => {
    const r = record({
      achievements: [goal('a', 1, 1), goal('b', 0, 1), goal('z', 0, 5, { apex: true })],
    });
    expect(headerLine(r, splitPath(r))).toBe(
      '2,734 resonance · 1 of 2 milestones awakened · 266 to Radiant Quasar.',
    );
    const done = record({ nextTier: null, resonance: 12_500, achievements: [] });
    expect(headerLine(done, splitPath(done))).toBe(
      '12.5K resonance · 0 of 0 milestones awakened · Path complete.',
    );
    expect(progressText(goal('m', 12, 10))).toBe('10 / 10 wins');
  });
});
