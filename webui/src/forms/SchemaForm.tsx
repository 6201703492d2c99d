// Renders a FormSpec: each field in the design system's field frame, with
// its error from `errors` (by path). Composers keep the values and submit;
// stored-file fields are drawn by the composer through `renderFile`; a list
// of texts is typed an item at a time.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { rpc } from "../app/rpc";
import { i18n, t } from "../i18n";
import { useLocale } from "../ui/hooks";
import { Field } from "../ui/parts";
import { errorText } from "../ui/toast";
import { Icon } from "../ui/Icon";
import "./forms.css";
import { buildForm, getPath, listOf, type BuildOptions, type CapabilitiesView, type FieldSpec, type FormSpec, type SchemaView, type Values, type WriteRulesView } from "./schema";

export interface SchemaFormProps {
  spec: FormSpec;
  values: Values;
  errors: Record<string, string>;
  onChange: (path: string, value: unknown) => void;
  disabled?: boolean;
  renderFile?: (field: FieldSpec) => ComponentChildren;
}

// A list of texts: each item a chip with its remove button; a new one typed
// in the field and added with Enter, the button, or on leaving the field
// (commas part several).
function ListControl({ f, props, common }: { f: FieldSpec; props: SchemaFormProps; common: Record<string, unknown> }) {
  const [draft, setDraft] = useState("");
  const items = listOf(getPath(props.values, f.path));
  const off = props.disabled || f.readOnly;
  const add = () => {
    const more = draft.split(",").map((x) => x.trim()).filter(Boolean);
    setDraft("");
    if (more.length) props.onChange(f.path, listOf([...items, ...more]));
  };
  return (
    <div class="list-field" data-testid={`field-${f.path}-list`}>
      {items.length > 0 && (
        <ul class="list-field-items">
          {items.map((item, i) => (
            <li class="badge list-field-item" data-testid={`field-${f.path}-item-${i}`}>
              <span class="list-field-text">{item}</span>
              <button type="button" class="list-field-remove" data-testid={`field-${f.path}-remove-${i}`} aria-label={`${t("common.remove")}: ${item}`} title={t("common.remove")} disabled={off} onClick={() => props.onChange(f.path, items.filter((_, j) => j !== i))}>
                <Icon name="close" size="sm" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="list-field-new">
        <input
          {...common}
          class="input"
          data-testid={`field-${f.path}`}
          type="text"
          placeholder={f.placeholder}
          value={draft}
          onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            add();
          }}
          onBlur={add}
        />
        <button type="button" class="btn btn-sm" data-testid={`field-${f.path}-add`} disabled={off || !draft.trim()} onClick={add}>
          <Icon name="plus" size="sm" />
          {t("schemaForm.array.add")}
        </button>
      </div>
    </div>
  );
}

function control(f: FieldSpec, props: SchemaFormProps) {
  const id = `field-${f.path}`;
  const value = getPath(props.values, f.path);
  const described = props.errors[f.path] ? `${id}-error` : f.description ? `${id}-hint` : undefined;
  const common = { id, disabled: props.disabled || f.readOnly, "aria-invalid": props.errors[f.path] ? true : undefined, "aria-describedby": described };
  switch (f.kind) {
    case "text":
      return <input {...common} class="input" data-testid={`field-${f.path}`} type="text" placeholder={f.placeholder} value={typeof value === "string" ? value : ""} onInput={(e) => props.onChange(f.path, (e.target as HTMLInputElement).value)} />;
    case "textarea":
      return <textarea {...common} class="textarea" data-testid={`field-${f.path}`} placeholder={f.placeholder} value={typeof value === "string" ? value : ""} onInput={(e) => props.onChange(f.path, (e.target as HTMLTextAreaElement).value)} />;
    case "number":
      return <input {...common} class="input" data-testid={`field-${f.path}`} type="number" placeholder={f.placeholder} value={value === undefined || value === null ? "" : String(value)} onInput={(e) => props.onChange(f.path, (e.target as HTMLInputElement).value)} />;
    case "enum":
      return (
        <select {...common} class="select" data-testid={`field-${f.path}`} value={typeof value === "string" ? value : ""} onChange={(e) => props.onChange(f.path, (e.target as HTMLSelectElement).value || undefined)}>
          <option value="">{t("schemaForm.enum.placeholder")}</option>
          {f.values?.map((v) => (
            <option value={v}>{v}</option>
          ))}
        </select>
      );
    case "list":
      return <ListControl f={f} props={props} common={common} />;
    case "image":
    case "file":
      return props.renderFile?.(f) ?? <p class="field-hint">{t("schemaForm.unsupportedType")}</p>;
    default:
      return <p class="field-hint">{t("schemaForm.unsupportedType")}</p>;
  }
}

function FieldOf({ f, props }: { f: FieldSpec; props: SchemaFormProps }) {
  if (f.kind === "group") {
    return (
      <fieldset class="fieldset">
        <legend>{f.label}</legend>
        {f.children?.map((c) => (
          <FieldOf f={c} props={props} />
        ))}
      </fieldset>
    );
  }
  if (f.kind === "boolean") {
    return (
      <label class="check">
        <input type="checkbox" data-testid={`field-${f.path}`} disabled={props.disabled || f.readOnly} checked={getPath(props.values, f.path) === true} onChange={(e) => props.onChange(f.path, (e.target as HTMLInputElement).checked)} />
        {f.label}
      </label>
    );
  }
  return (
    <Field id={`field-${f.path}`} label={f.label} required={f.required} hint={f.description} error={props.errors[f.path]}>
      {control(f, props)}
    </Field>
  );
}

export function SchemaForm(props: SchemaFormProps) {
  return (
    <div class="stack" data-testid={`schema-form-${props.spec.type}`}>
      {props.spec.fields.map((f) => (
        <FieldOf f={f} props={props} />
      ))}
    </div>
  );
}

export type SchemaState = { spec?: FormSpec; error?: string };

// The three views of a type, asked once, rebuilt in the page's language.
export function useSchemaForm(type: string, options: BuildOptions = {}): SchemaState {
  const locale = useLocale();
  const [views, setViews] = useState<{ schema?: SchemaView; caps?: CapabilitiesView; rules?: WriteRulesView; error?: string }>({});
  useEffect(() => {
    let live = true;
    Promise.all([rpc("schema.get", [type]), rpc("schema.capabilities", [type]), rpc("schema.writeRules", [type])]).then(([s, c, r]) => {
      if (!live) return;
      const failed = [s, c, r].find(([e]) => e !== undefined);
      if (failed) {
        console.error("schema views failed:", failed[0]);
        setViews({ error: errorText(failed[0]) });
      } else {
        setViews({ schema: s[1] as SchemaView, caps: c[1] as CapabilitiesView, rules: r[1] as WriteRulesView });
      }
    });
    return () => void (live = false);
  }, [type]);
  if (views.error) return { error: views.error };
  if (!views.schema) return {};
  void locale;
  return { spec: buildForm(views.schema, views.caps, views.rules, i18n.language, options) };
}
