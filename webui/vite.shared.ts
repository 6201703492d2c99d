import type { UserConfig } from "vite";

// What both entries build alike: Preact's JSX, every asset as a file of its
// own (the fonts stay files the style sheet names, never data URLs), and no
// module-preload helper, which would only fetch what the bundle names anyway.
export const shared: UserConfig = {
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    assetsInlineLimit: 0,
    modulePreload: false,
    emptyOutDir: true,
    reportCompressedSize: false,
  },
};
