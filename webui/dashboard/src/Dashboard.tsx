import { useState } from "preact/hooks";

const sections = [
  { key: "people", title: "People" },
  { key: "apps", title: "Apps" },
  { key: "settings", title: "Settings" },
] as const;

type Section = (typeof sections)[number]["key"];

// The platform's administration app. No window of this program opens it; it
// is carried for a window labelled "dashboard".
export function Dashboard() {
  const [current, setCurrent] = useState<Section>("people");
  const shown = sections.find((s) => s.key === current)!;
  return (
    <div class="dash">
      <nav>
        {sections.map((s) => (
          <button
            key={s.key}
            data-testid={`dash-nav-${s.key}`}
            aria-current={s.key === current ? "page" : undefined}
            onClick={() => setCurrent(s.key)}
          >
            {s.title}
          </button>
        ))}
      </nav>
      <section>
        <h1>{shown.title}</h1>
      </section>
    </div>
  );
}
