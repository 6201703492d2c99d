// The music: the playlists the identity is a member of beside the open
// one, its tracks (added by the picker with the audio filters, a drop or the
// page's file input; moved and removed), and a player that plays the
// playlist in order as a queue and resumes each track where it was left.
import { useEffect, useRef, useState } from "preact/hooks";
import { MUSIC_FILTERS, type FileRecord } from "../bridge/commands";
import { hexOf } from "../bridge/hash";
import { videoUrl } from "../bridge/media";
import { activeIdentity } from "../app/identity";
import { t } from "../i18n";
import { CollectionHeader, CollectionList, NoneChosen, useCollectionView } from "../media/Collections";
import { readProgress, saveProgress } from "../media/progress";
import { clock, failed, fileRef, moved, num, rowsOf, saveItems, text, useFileAdder, type Row } from "../media/data";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, ProgressBar } from "../ui/parts";
import { msg, showToast } from "../ui/toast";

const TEXTS = () => ({
  title: t("music.title"),
  empty: t("music.empty"),
  placeholder: t("music.create.placeholder"),
  count: (count: number) => t("music.playlist.trackCount", { count }),
  noSelection: t("music.detail.noSelection"),
  createFailed: msg("music.error.createPlaylist"),
  deleteFailed: t("music.error.deletePlaylist"),
});

// How often the place in a playing track is kept.
const KEEP_EVERY_S = 5;

const isAudio = (r: FileRecord) => r.type.startsWith("audio/") || MUSIC_FILTERS.includes((r.name.split(".").pop() ?? "").toLowerCase());
const titleOf = (name: string) => name.replace(/\.[^.]+$/, "") || name;

// Plays `queue` from `index` on; each track starts where it was left.
function Player({ queue, index, onIndex }: { queue: Row[]; index: number; onIndex: (i: number) => void }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const kept = useRef(0);
  const track = queue[index];
  const hash = hexOf((track?.file as Row | undefined)?.hash) ?? "";

  const keep = (at: number) => {
    const el = audio.current;
    if (!hash || !el) return;
    kept.current = at;
    saveProgress(hash, at, Number.isFinite(el.duration) ? { duration: el.duration } : {});
  };

  // A new track: where it was left, then play.
  useEffect(() => {
    const el = audio.current;
    if (!el || !hash) return;
    let live = true;
    setTime(0);
    setDuration(0);
    readProgress(hash).then(([e, d]) => {
      if (!live) return;
      const at = e === undefined ? num(d) : 0;
      kept.current = at;
      el.dataset.resumeAt = String(at);
      const start = () => {
        if (at > 0 && (!Number.isFinite(el.duration) || at < el.duration - 1)) el.currentTime = at;
      };
      if (el.readyState >= 1) start();
      else el.addEventListener("loadedmetadata", start, { once: true });
      el.play().catch((err) => console.error("audio play failed:", err));
    });
    return () => void (live = false);
  }, [hash]);

  if (!track) return null;
  const title = text(track.title) || text((track.file as Row)?.name);
  return (
    <div class="player" data-testid="music-player" data-track={hash}>
      <audio
        ref={audio}
        src={videoUrl(hash)}
        preload="metadata"
        data-testid="music-audio"
        onPlay={() => setPlaying(true)}
        onPause={(e) => {
          setPlaying(false);
          const el = e.currentTarget as HTMLAudioElement;
          if (!el.ended) keep(el.currentTime);
        }}
        onTimeUpdate={(e) => {
          const el = e.currentTarget as HTMLAudioElement;
          setTime(el.currentTime);
          if (Math.abs(el.currentTime - kept.current) >= KEEP_EVERY_S) keep(el.currentTime);
        }}
        onLoadedMetadata={(e) => setDuration((e.currentTarget as HTMLAudioElement).duration)}
        onEnded={() => {
          // Finished: it starts from the beginning next time.
          keep(0);
          if (index + 1 < queue.length) onIndex(index + 1);
          else setPlaying(false);
        }}
        onError={() => showToast({ kind: "error", text: msg("media.cannotPlay", { name: title }) })}
      />
      <button type="button" class="icon-btn" data-testid="player-previous" aria-label={t("media.viewer.previous")} title={t("media.viewer.previous")} disabled={index === 0} onClick={() => onIndex(index - 1)}>
        <Icon name="skipPrevious" />
      </button>
      <button type="button" class="icon-btn player-play" data-testid="player-toggle" aria-label={playing ? t("media.pause") : t("action.video.play.label")} title={playing ? t("media.pause") : t("action.video.play.label")} onClick={() => (playing ? audio.current?.pause() : audio.current?.play().catch(() => {}))}>
        <Icon name={playing ? "pause" : "play"} />
      </button>
      <button type="button" class="icon-btn" data-testid="player-next" aria-label={t("media.viewer.next")} title={t("media.viewer.next")} disabled={index + 1 >= queue.length} onClick={() => onIndex(index + 1)}>
        <Icon name="skipNext" />
      </button>
      <div class="player-main">
        <span class="player-title" data-testid="player-title">{title}</span>
        <div class="player-time">
          <span>{clock(time)}</span>
          <ProgressBar value={duration ? time / duration : 0} label={title} />
          <span>{clock(duration || num(track.duration))}</span>
        </div>
      </div>
      <span class="player-count text-muted text-sm">{t("media.viewer.counter", { index: index + 1, total: queue.length })}</span>
    </div>
  );
}

function PlaylistDetail({ uid, playlist }: { uid: string; playlist: Row }) {
  const tracks = rowsOf(playlist, "tracks");
  const [playingAt, setPlayingAt] = useState<number | undefined>();
  const hash = hexOf(playlist.hash);
  useEffect(() => setPlayingAt(undefined), [hash]);
  const save = async (next: Row[], failKey: string) => {
    const r = await saveItems(uid, playlist, "tracks", next);
    if (!r.ok) failed(failKey, r.error);
  };
  const add = (records: FileRecord[]) => {
    const audio = records.filter(isAudio);
    for (const r of records) if (!isAudio(r)) showToast({ kind: "error", text: msg("media.notAudio", { name: r.name }) });
    if (audio.length) void save([...tracks, ...audio.map((f) => ({ title: titleOf(f.name), file: fileRef(f) }))], "music.error.addTrack");
  };
  const files = useFileAdder(add, MUSIC_FILTERS);

  return (
    <section class="media-detail" data-testid="playlist-detail">
      <CollectionHeader type="playlist" uid={uid} doc={playlist} membersLabel={t("music.detail.members")}>
        <button type="button" class="btn btn-sm" data-testid="playlist-play" disabled={!tracks.length} onClick={() => setPlayingAt(0)}>
          <Icon name="play" size="sm" />
          {t("action.video.play.label")}
        </button>
        <button type="button" class="btn btn-primary btn-sm" data-testid="playlist-add-tracks" disabled={files.uploading.length > 0} onClick={files.pick}>
          <Icon name="plus" size="sm" />
          {t("music.detail.addTrack")}
        </button>
        <input ref={files.input} type="file" accept="audio/*,.mp3,.m4a,.aac,.wav,.flac,.ogg" multiple hidden data-testid="playlist-file-input" onChange={files.onInput} />
      </CollectionHeader>
      {files.uploading.length > 0 && (
        <div class="media-uploading" data-testid="playlist-uploading">
          <ProgressBar label={t("music.detail.uploading", { count: files.uploading.length })} />
          <span class="text-muted text-sm">{t("music.detail.uploading", { count: files.uploading.length })}</span>
        </div>
      )}
      {tracks.length === 0 ? (
        <div class="media-body">
          <EmptyState icon="music" title={t("music.detail.empty")} testId="playlist-empty" />
        </div>
      ) : (
        <ol class="list track-list media-body" data-testid="playlist-tracks">
          {tracks.map((tr, i) => {
            const title = text(tr.title) || text((tr.file as Row)?.name);
            const artist = text(tr.artist);
            return (
              <li class="list-item track" data-testid={`track-${i}`} aria-current={i === playingAt ? "true" : undefined}>
                <button type="button" class="icon-btn" data-testid={`track-play-${i}`} aria-label={`${t("action.video.play.label")}: ${title}`} title={t("action.video.play.label")} onClick={() => setPlayingAt(i)}>
                  <Icon name={i === playingAt ? "music" : "play"} size="sm" />
                </button>
                <div class="list-item-main">
                  <span class="list-item-title">{title}</span>
                  {(artist || text(tr.album)) && <span class="list-item-meta">{[artist, text(tr.album)].filter(Boolean).join(" · ")}</span>}
                </div>
                {num(tr.duration) > 0 && <span class="text-muted text-sm">{clock(num(tr.duration))}</span>}
                <div class="track-actions">
                  <button type="button" class="icon-btn" data-testid={`track-up-${i}`} aria-label={t("media.moveEarlier")} title={t("media.moveEarlier")} disabled={i === 0} onClick={() => save(moved(tracks, i, -1), "music.error.reorder")}>
                    <Icon name="chevronUp" size="sm" />
                  </button>
                  <button type="button" class="icon-btn" data-testid={`track-down-${i}`} aria-label={t("media.moveLater")} title={t("media.moveLater")} disabled={i === tracks.length - 1} onClick={() => save(moved(tracks, i, 1), "music.error.reorder")}>
                    <Icon name="chevronDown" size="sm" />
                  </button>
                  <button type="button" class="icon-btn" data-testid={`track-remove-${i}`} aria-label={t("schema.playlist.action.removeTrack.label")} title={t("schema.playlist.action.removeTrack.label")} onClick={() => save(tracks.filter((_, j) => j !== i), "music.error.removeTrack")}>
                    <Icon name="trash" size="sm" />
                  </button>
                </div>
              </li>
            );
          })}
        </ol>
      )}
      {playingAt !== undefined && tracks[playingAt] && <Player queue={tracks} index={playingAt} onIndex={setPlayingAt} />}
    </section>
  );
}

export function MusicPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const { doc: playlist, list } = useCollectionView("playlist", me?.uid);
  const texts = TEXTS();
  if (!me) return <NoneChosen icon="music" text={texts.noSelection} />;
  return (
    <div class="collection-page" data-testid="music-page">
      <CollectionList {...list} uid={me.uid} icon="music" texts={texts} />
      {playlist ? <PlaylistDetail uid={me.uid} playlist={playlist} /> : <NoneChosen icon="music" text={texts.noSelection} />}
    </div>
  );
}
