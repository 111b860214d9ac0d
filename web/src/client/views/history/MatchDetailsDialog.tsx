// The stored match behind a history row: every team with its players, their augments and items.
// Only the close button and a press on the backdrop close it; Escape is left alone so a stray
// key press does not throw away a match that took a request to load. Tab stays inside the dialog,
// and closing it gives focus back to the row that opened it.
import { X } from 'lucide-preact';
import { useEffect, useRef } from 'preact/hooks';
import { useProfile } from '../../profile/ProfileContext';
import { championIconLookup, iconFor } from '../../profile/icons';
import type { LoadoutEntry, MatchDetails, Participant } from '../../profile/types';
import { Avatar } from '../../ui/Avatar';
import { formatDuration, formatShortDate } from '../../ui/format';
import { ErrorPanel, LoadingPanel } from '../../ui/panels';
import { ViewBoundary } from '../../ui/ViewBoundary';
import { trapTab, useFocusReturn } from '../../workspace/focusTrap';
import type { ViewFailure } from '../../ui/ViewBoundary';
import { PlacementChip } from './PlacementChip';
import './history.css';

function Loadout({ entries, kind }: { entries: LoadoutEntry[]; kind: 'Augment' | 'Item' }) {
  return (
    <>
      {entries.map((entry) => (
        <span
          key={`${kind}-${entry.slot}-${entry.id}`}
          class={`loadout-icon loadout-${kind.toLowerCase()}`}
          title={entry.name ?? `${kind} #${entry.id}`}
        >
          <Avatar src={entry.iconPath} label={entry.name ?? `${kind} ${entry.id}`} size="small" />
        </span>
      ))}
    </>
  );
}

function ParticipantLine({
  participant,
  lookup,
}: {
  participant: Participant;
  lookup: Map<number, string>;
}) {
  const { riotIdGameName: gameName, riotIdTagline: tagLine, championName } = participant;
  const name = gameName ? `${gameName}${tagLine ? `#${tagLine}` : ''}` : championName;
  const augments = participant.augments.slice(0, 6);
  const items = participant.items.slice(0, 7);
  return (
    <li class="participant">
      <Avatar
        src={iconFor(participant.iconPath, participant.championId, lookup)}
        label={championName}
        size="small"
      />
      <span class="participant-name">
        <strong title={name}>{name}</strong>
        <span>
          {championName} · {participant.kills} / {participant.deaths} / {participant.assists}
        </span>
      </span>
      {augments.length + items.length > 0 && (
        <span
          class="participant-loadout"
          role="group"
          aria-label={`${championName} recorded augments and items`}
        >
          <Loadout entries={augments} kind="Augment" />
          <Loadout entries={items} kind="Item" />
        </span>
      )}
    </li>
  );
}

function MatchBody({ details, placement }: { details: MatchDetails; placement: number }) {
  const { dashboard } = useProfile();
  const lookup = championIconLookup(dashboard);
  const { match, subteams, topHalfBoundary, unassignedParticipants } = details;
  const unassigned = unassignedParticipants.length;
  return (
    <>
      <div class="match-summary">
        <PlacementChip placement={placement} />
        <span>
          {formatShortDate(match.gameCreatedAt)} · {formatDuration(match.gameDuration)}
        </span>
        <span>
          {match.teamCount} teams · Patch {match.gameVersion}
        </span>
      </div>
      <div class="team-grid">
        {subteams.map((team) => (
          <section
            key={team.subteamId}
            class={team.placement <= topHalfBoundary ? 'team-card is-top-half' : 'team-card'}
          >
            <header>
              <strong>Team {team.subteamId}</strong>
              <span>#{team.placement}</span>
            </header>
            <ul>
              {team.participants.map((participant, index) => (
                <ParticipantLine key={index} participant={participant} lookup={lookup} />
              ))}
            </ul>
          </section>
        ))}
      </div>
      {unassigned > 0 && (
        <section class="team-card team-unassigned">
          <p>
            {unassigned} participant{unassigned === 1 ? ' was' : 's were'} unassigned in the stored
            match data.
          </p>
          <ul>
            {unassignedParticipants.map((participant, index) => (
              <ParticipantLine key={index} participant={participant} lookup={lookup} />
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

const DETAILS_FAILURE: ViewFailure & { heading: string } = {
  heading: 'Match details are unavailable',
  message: 'Could not read this stored match.',
};

export function MatchDetailsDialog() {
  const { selectedMatch, details, detailsState, detailsProblem, retryMatch, closeMatch } =
    useProfile();
  const closeButton = useRef<HTMLButtonElement>(null);
  const open = selectedMatch !== null;
  const dialog = useRef<HTMLDivElement>(null);
  useFocusReturn(open);
  useEffect(() => {
    if (open) closeButton.current?.focus();
  }, [open]);
  if (selectedMatch === null) return null;
  return (
    <div
      class="dialog-backdrop match-dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) closeMatch();
      }}
    >
      <div
        ref={dialog}
        class="dialog match-dialog"
        onKeyDown={(event) => {
          if (dialog.current !== null) trapTab(event, dialog.current);
        }}
        role="dialog"
        aria-modal="true"
        aria-labelledby="match-title"
      >
        <div class="dialog-head match-dialog-head">
          <div>
            <p class="eyebrow">Stored Arena match</p>
            <h2 id="match-title">
              {selectedMatch.championName} · #{selectedMatch.placement}
            </h2>
          </div>
          <button
            ref={closeButton}
            type="button"
            class="icon-button"
            aria-label="Close match details"
            onClick={closeMatch}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <div class="match-dialog-body">
          {detailsState === 'error' ? (
            <ErrorPanel
              heading={DETAILS_FAILURE.heading}
              message={detailsProblem ?? DETAILS_FAILURE.message}
              onRetry={retryMatch}
            />
          ) : detailsState === 'ready' && details !== null ? (
            // The close button stays outside, so a match that cannot be drawn can still be left.
            <ViewBoundary failure={DETAILS_FAILURE} onRetry={retryMatch}>
              <MatchBody details={details} placement={selectedMatch.placement} />
            </ViewBoundary>
          ) : (
            <LoadingPanel text="Loading stored match details…" />
          )}
        </div>
      </div>
    </div>
  );
}
