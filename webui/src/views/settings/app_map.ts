// The app map as the developer view reads it: counts, the filter and the
// tree of states.

interface At {
  file: string;
  line: number;
}
interface Guard {
  cond?: string;
}
export interface Action {
  id: string | null;
  label?: string | null;
  element?: string;
  presence?: string;
  guards?: Guard[];
  at?: At;
}
export interface State {
  id: string;
  kind: string;
  root: string;
  actions: Action[];
  leadsTo: { to: string }[];
}
export interface AppMapData {
  states: State[];
}

export const where = (a: Action) => (a.at ? `${a.at.file}:${a.at.line}` : "");

// The counts: states; actions as distinct (source location, id) pairs;
// actions without an id as distinct source locations.
export function mapCounts(map: AppMapData): { states: number; actions: number; withoutId: number } {
  const actions = new Set<string>();
  const bare = new Set<string>();
  for (const s of map.states) {
    for (const a of s.actions) {
      actions.add(`${where(a)}#${a.id ?? ""}`);
      if (!a.id) bare.add(where(a));
    }
  }
  return { states: map.states.length, actions: actions.size, withoutId: bare.size };
}

export interface MapFilter {
  text: string;
  onlyWithoutId: boolean;
  hidePerItem: boolean;
  hideConditional: boolean;
}

export function actionShown(a: Action, f: MapFilter): boolean {
  if (f.onlyWithoutId && a.id) return false;
  if (f.hidePerItem && a.presence === "per item") return false;
  if (f.hideConditional && a.presence === "conditional") return false;
  const q = f.text.trim().toLowerCase();
  if (!q) return true;
  const hay = [a.id ?? "", a.label ?? "", ...(a.guards ?? []).map((g) => g.cond ?? ""), a.at?.file ?? ""].join("\n").toLowerCase();
  return hay.includes(q);
}

// The tree: the shell, then each view, then what none of them reaches
// (unreached); below a state, the states it leads to not placed yet.
export interface TreeNode {
  id: string;
  link: boolean;
  unreached: boolean;
  children: TreeNode[];
}

export function mapTree(map: AppMapData): TreeNode[] {
  const byId = new Map(map.states.map((s) => [s.id, s]));
  const placed = new Set<string>();
  // A state's new successors are all placed before any of them grows, so a
  // state stands as close to the top as it is reached.
  const grow = (id: string, unreached: boolean): TreeNode => {
    placed.add(id);
    const node: TreeNode = { id, link: false, unreached, children: [] };
    const fresh: TreeNode[] = [];
    for (const { to } of byId.get(id)?.leadsTo ?? []) {
      if (!byId.has(to) || to === id || node.children.some((c) => c.id === to)) continue;
      const child: TreeNode = { id: to, link: placed.has(to), unreached: false, children: [] };
      if (!child.link) {
        placed.add(to);
        fresh.push(child);
      }
      node.children.push(child);
    }
    for (const child of fresh) child.children = grow(child.id, false).children;
    return node;
  };
  const roots: TreeNode[] = [];
  const tops = map.states.filter((s) => s.kind === "shell" || s.kind === "view");
  for (const s of tops) if (!placed.has(s.id)) roots.push(grow(s.id, false));
  for (const s of map.states) if (!placed.has(s.id)) roots.push(grow(s.id, true));
  return roots;
}
