// The app map: every state of the UI (from the states table), the actions
// reachable in each (elements with a test id or action key, and controls),
// the conditions under which they exist, and where they lead. Read from the
// TypeScript source, so it follows the UI without being written by hand.
import ts from "typescript";
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";

const STATE_ID = /^(view|modal|aside):([A-Za-z0-9_-]+)$/;
const CONTROLS = new Set(["button", "input", "textarea", "select"]);
const HANDLERS = new Set(["onClick", "onInput", "onChange", "onSubmit"]);
const LABEL_ATTRS = ["aria-label", "title", "placeholder", "alt"];

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) out.push(...sourceFiles(full));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts")) out.push(full);
  }
  return out;
}

function isComponentName(name) {
  return /^[A-Z]/.test(name);
}

function literalText(node) {
  if (!node) return null;
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return node.text;
  if (ts.isJsxExpression(node)) return literalText(node.expression);
  return null;
}

// A test id may be built per item (`row-${id}`): the template's text stands for it.
function idText(init) {
  const lit = literalText(init);
  if (lit !== null) return lit;
  if (init && ts.isJsxExpression(init) && init.expression && ts.isTemplateExpression(init.expression)) {
    return init.expression.getText().slice(1, -1);
  }
  return null;
}

function propName(name) {
  if (ts.isIdentifier(name) || ts.isStringLiteral(name)) return name.text;
  return null;
}

export function buildAppMap({ srcDir, baseDir, appName }) {
  const files = sourceFiles(srcDir).map((file) => {
    const text = readFileSync(file, "utf8");
    return { file, rel: path.relative(baseDir, file).split(path.sep).join("/"), sf: ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX) };
  });

  const components = new Map();
  const stateTable = [];
  for (const f of files) {
    const visit = (node) => {
      if (ts.isFunctionDeclaration(node) && node.name && isComponentName(node.name.text) && node.body) {
        components.set(node.name.text, { node, f });
      } else if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.initializer) {
        const init = node.initializer;
        if (isComponentName(node.name.text) && (ts.isArrowFunction(init) || ts.isFunctionExpression(init))) {
          components.set(node.name.text, { node: init, f });
        }
        if (node.name.text === "states") {
          let obj = init;
          while (ts.isAsExpression(obj) || ts.isSatisfiesExpression?.(obj) || ts.isParenthesizedExpression(obj)) obj = obj.expression;
          if (ts.isObjectLiteralExpression(obj)) {
            for (const p of obj.properties) {
              if (!ts.isPropertyAssignment(p) || !ts.isObjectLiteralExpression(p.initializer)) continue;
              const entry = { id: propName(p.name) };
              for (const q of p.initializer.properties) {
                if (ts.isPropertyAssignment(q)) entry[propName(q.name)] = literalText(q.initializer);
              }
              stateTable.push(entry);
            }
          }
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(f.sf);
  }

  const rootToState = new Map(stateTable.map((s) => [s.root, s.id]));
  const at = (f, node) => ({ file: f.rel, line: f.sf.getLineAndCharacterOfPosition(node.getStart(f.sf)).line + 1 });

  // The conditions between a JSX element and the component it sits in,
  // outermost first.
  function localGuards(f, node, stop) {
    const guards = [];
    let child = node;
    for (let p = node.parent; p && p !== stop; child = p, p = p.parent) {
      if (ts.isBinaryExpression(p) && p.right === child && (p.operatorToken.kind === ts.SyntaxKind.AmpersandAmpersandToken)) {
        guards.push({ kind: "if", cond: p.left.getText(f.sf), at: at(f, p) });
      } else if (ts.isConditionalExpression(p) && (p.whenTrue === child || p.whenFalse === child)) {
        guards.push({ kind: "if", cond: p.condition.getText(f.sf), happy: p.whenTrue === child, at: at(f, p) });
      } else if (ts.isIfStatement(p) && (p.thenStatement === child || p.elseStatement === child)) {
        guards.push({ kind: "if", cond: p.expression.getText(f.sf), happy: p.thenStatement === child, at: at(f, p) });
      } else if (ts.isCaseClause(p)) {
        guards.push({ kind: "case", cond: p.parent.parent.expression.getText(f.sf), name: p.expression.getText(f.sf), at: at(f, p) });
      } else if (ts.isCallExpression(p) && p.arguments.includes(child) && ts.isPropertyAccessExpression(p.expression) && p.expression.name.text === "map" && (ts.isArrowFunction(child) || ts.isFunctionExpression(child))) {
        const param = child.parameters[0];
        const guard = { kind: "each", cond: p.expression.expression.getText(f.sf), at: at(f, p) };
        if (param && ts.isIdentifier(param.name)) guard.name = param.name.text;
        guards.push(guard);
      }
    }
    return guards.reverse();
  }

  function attributes(el) {
    const attrs = new Map();
    for (const a of el.attributes.properties) {
      if (ts.isJsxAttribute(a)) attrs.set(a.name.getText(), a.initializer);
    }
    return attrs;
  }

  function label(f, el, attrs) {
    for (const name of LABEL_ATTRS) {
      const t = literalText(attrs.get(name));
      if (t) return t;
    }
    if (ts.isJsxOpeningElement(el)) {
      const text = el.parent.children.filter(ts.isJsxText).map((c) => c.text.trim()).filter(Boolean).join(" ");
      if (text) return text;
    }
    return null;
  }

  function opens(f, attrs) {
    const found = [];
    const scan = (node) => {
      const t = literalText(node);
      const m = t !== null ? STATE_ID.exec(t) : null;
      if (m && !found.some((o) => o.kind === m[1] && o.target === m[2])) found.push({ kind: m[1], target: m[2] });
      ts.forEachChild(node, scan);
    };
    for (const [name, init] of attrs) if (init && (HANDLERS.has(name) || name.startsWith("on"))) scan(init);
    return found;
  }

  const states = stateTable.map((state) => {
    const actions = [];
    const leadsTo = [];
    const addLead = (lead) => {
      if (!leadsTo.some((l) => l.to === lead.to && l.by === lead.by)) leadsTo.push(lead);
    };
    const walk = (name, via, inherited) => {
      const comp = components.get(name);
      if (!comp) return;
      const { node: fn, f } = comp;
      const visit = (node) => {
        if (ts.isJsxSelfClosingElement(node) || ts.isJsxOpeningElement(node)) {
          const tag = node.tagName.getText(f.sf);
          const guards = [...inherited, ...localGuards(f, ts.isJsxOpeningElement(node) ? node.parent : node, fn)];
          if (isComponentName(tag)) {
            const other = rootToState.get(tag);
            if (other && other !== state.id) addLead({ to: other, by: null, guards });
            else if (!other && !via.includes(tag)) walk(tag, [...via, tag], guards);
          } else {
            const attrs = attributes(node);
            const testid = idText(attrs.get("data-testid"));
            const actionKey = testid === null ? literalText(attrs.get("data-action")) : null;
            const handled = [...attrs.keys()].some((k) => HANDLERS.has(k));
            if (testid !== null || actionKey !== null || CONTROLS.has(tag) || handled) {
              const action = {
                id: testid ?? actionKey ?? null,
                idSource: testid !== null ? "testid" : actionKey !== null ? "action" : "none",
                label: label(f, node, attrs),
                element: tag,
                presence: guards.some((g) => g.kind === "each") ? "per item" : guards.length ? "conditional" : "static",
                guards,
                opens: opens(f, attrs),
                via,
                at: at(f, node),
              };
              actions.push(action);
              for (const o of action.opens) addLead({ to: `${o.kind}:${o.target}`, by: action.id, guards });
            }
          }
        }
        ts.forEachChild(node, visit);
      };
      ts.forEachChild(fn, visit);
    };
    walk(state.root, [state.root], []);
    return { id: state.id, kind: state.kind, root: state.root, actions, leadsTo };
  });

  const reached = new Set(states.flatMap((s) => s.leadsTo.map((l) => l.to)));
  const orphans = states.filter((s) => s.kind !== "shell" && !reached.has(s.id)).map((s) => s.id);
  return { app: appName, states, orphans };
}
