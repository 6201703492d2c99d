// Line icons on a 24-unit grid, drawn with the text colour. Add a name here
// rather than an image file: every icon inherits size and colour from CSS.
const PATHS: Record<string, string[]> = {
  minimize: ["M6 12h12"],
  maximize: ["M6 6h12v12H6z"],
  restore: ["M8 8h10v10H8z", "M6 16V6h10"],
  close: ["M6 6l12 12", "M18 6L6 18"],
  reload: ["M20 11a8 8 0 1 0-2.3 5.7", "M20 4v7h-7"],
  sun: ["M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8z", "M12 2v2", "M12 20v2", "M4.9 4.9l1.4 1.4", "M17.7 17.7l1.4 1.4", "M2 12h2", "M20 12h2", "M4.9 19.1l1.4-1.4", "M17.7 6.3l1.4-1.4"],
  moon: ["M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z"],
  monitor: ["M3 5h18v11H3z", "M8 20h8", "M12 16v4"],
  sparkle: ["M12 3l2 5.5L19.5 10.5 14 12.5 12 18l-2-5.5L4.5 10.5 10 8.5z"],
  chat: ["M4 5h16v11H9l-5 4z"],
  tv: ["M3 6h18v12H3z", "M10 9.5v5l4.5-2.5z"],
  forum: ["M4 4h11v8H8l-4 3z", "M9 15v1h7l4 3V8h-3"],
  compass: ["M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z", "M15.5 8.5l-2 5-5 2 2-5z"],
  music: ["M9 18V5l11-2v13", "M6 15.5a3 3 0 1 0 0 5a3 3 0 1 0 0-5z", "M17 13.5a3 3 0 1 0 0 5a3 3 0 1 0 0-5z"],
  presentation: ["M3 4h18", "M4 4v11h16V4", "M12 15v5", "M8 20h8"],
  image: ["M4 4h16v16H4z", "M9 8a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0-3z", "M20 15l-5-5L4 20"],
  users: ["M9 11a4 4 0 1 0 0-8a4 4 0 1 0 0 8z", "M2 21v-1a6 6 0 0 1 12 0v1", "M16 3.5a4 4 0 0 1 0 7", "M18 14.5a6 6 0 0 1 4 5.5v1"],
  briefcase: ["M3 7h18v13H3z", "M8 7V4h8v3", "M3 13h18"],
  settings: ["M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z", "M12 2v3", "M12 19v3", "M4.2 4.2l2.1 2.1", "M17.7 17.7l2.1 2.1", "M2 12h3", "M19 12h3", "M4.2 19.8l2.1-2.1", "M17.7 6.3l2.1-2.1"],
  shield: ["M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"],
  user: ["M12 12a4 4 0 1 0 0-8a4 4 0 1 0 0 8z", "M4 21v-1a8 8 0 0 1 16 0v1"],
  plus: ["M12 5v14", "M5 12h14"],
  check: ["M5 12.5l4.5 4.5L19 7.5"],
  alert: ["M12 3L2 20h20z", "M12 10v4", "M12 17v.01"],
  info: ["M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z", "M12 11v5", "M12 8v.01"],
  upload: ["M12 16V4", "M7 9l5-5 5 5", "M4 16v4h16v-4"],
  unplugged: ["M7 17l-3 3", "M17 7l3-3", "M9.5 9.5L7 12a3.5 3.5 0 0 0 5 5l2.5-2.5", "M14.5 14.5L17 12a3.5 3.5 0 0 0-5-5L9.5 9.5", "M4 4l16 16"],
  chevronDown: ["M6 9l6 6 6-6"],
  chevronRight: ["M9 6l6 6-6 6"],
  edit: ["M4 20h4L19 9l-4-4L4 16z", "M13.5 6.5l4 4"],
  camera: ["M3 8h4l2-3h6l2 3h4v12H3z", "M12 10.5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7z"],
  pause: ["M8 5v14", "M16 5v14"],
  trash: ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13"],
  arrowUp: ["M12 19V5", "M6 11l6-6 6 6"],
  arrowDown: ["M12 5v14", "M6 13l6 6 6-6"],
  share: ["M4 12v8h16v-8", "M12 3v12", "M7 8l5-5 5 5"],
  link: ["M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1", "M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"],
  flag: ["M5 21V4", "M5 4h11l-2 4 2 4H5"],
  languages: ["M3 5h10", "M8 3v2", "M5 5c1 4 4 7 7 8", "M11 5c-1 4-4 7-7 8", "M13 21l4-10 4 10", "M14.5 17.5h5"],
  play: ["M7 4.5v15l12.5-7.5z"],
  search: ["M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M15.5 15.5L20 20"],
  clock: ["M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z", "M12 7v5l3 2"],
  chevronLeft: ["M15 6l-6 6 6 6"],
  chevronUp: ["M6 15l6-6 6 6"],
  download: ["M12 4v12", "M7 11l5 5 5-5", "M4 16v4h16v-4"],
  skipNext: ["M5 5l10 7-10 7z", "M19 5v14"],
  skipPrevious: ["M19 5L9 12l10 7z", "M5 5v14"],
  zoomIn: ["M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M15.5 15.5L20 20", "M10.5 7.5v6", "M7.5 10.5h6"],
  zoomOut: ["M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M15.5 15.5L20 20", "M7.5 10.5h6"],
  refresh: ["M20 11a8 8 0 1 0-2.3 5.7", "M20 4v7h-7"],
};

export type IconName = keyof typeof PATHS;

export function Icon({ name, size }: { name: IconName; size?: "sm" | "lg" }) {
  return (
    <svg class={`icon${size ? ` icon-${size}` : ""}`} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {PATHS[name].map((d) => (
        <path d={d} />
      ))}
    </svg>
  );
}
