// The form builder on the real views of two types (profile, discussion) as
// the backend's schema methods answer them: fields, labels in each
// language, kinds, groups, requiredness, and the document written back.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { buildForm, collect, fieldOfError, missingRequired, newDocumentBase, setPath, type FieldSpec } from "../../src/forms/schema";

const here = path.dirname(fileURLToPath(import.meta.url));
const views = (type: string) => JSON.parse(readFileSync(path.join(here, "../fixtures/schemas", `${type}.json`), "utf8"));
const profile = views("profile");
const discussion = views("discussion");

const summary = (fields: FieldSpec[]): unknown[] =>
  fields.map((f) => [f.path, f.kind, f.label, f.required, ...(f.placeholder ? [f.placeholder] : []), ...(f.children ? [summary(f.children)] : []), ...(f.values ? [f.values] : [])]);

describe("form builder", () => {
  it("profile: every field with its label and placeholder, the picture as an image, the bio as a long text", () => {
    const spec = buildForm(profile.schema, profile.capabilities, profile.writeRules, "en", { widgets: { brief: "textarea", image: "image" } });
    expect(spec.label).toBe("Profile");
    expect(summary(spec.fields)).toEqual([
      ["alias", "text", "Display name", false, "Your name..."],
      ["brief", "textarea", "Bio", false],
      ["firstname", "text", "First name", false],
      ["image", "image", "Profile picture", false],
      ["lastname", "text", "Last name", false],
      ["status", "text", "Status", false, "What are you up to?"],
    ]);
    const fi = buildForm(profile.schema, profile.capabilities, profile.writeRules, "fi");
    expect(fi.fields.map((f) => f.label)).toEqual(["Näyttönimi", "Esittely", "Etunimi", "Profiilikuva", "Sukunimi", "Tila"]);
    // Fields named first come first; without a widget the picture is a stored file.
    expect(buildForm(profile.schema, profile.capabilities, profile.writeRules, "en", { order: ["image", "alias"] }).fields.map((f) => f.name)).toEqual(["image", "alias", "brief", "firstname", "lastname", "status"]);
    expect(fi.fields.find((f) => f.name === "image")!.kind).toBe("file");
  });

  it("discussion: the required name, a group of settings, members left to their own panel", () => {
    const spec = buildForm(discussion.schema, discussion.capabilities, discussion.writeRules, "en", { widgets: { description: "textarea" } });
    expect(summary(spec.fields)).toEqual([
      ["avatar", "file", "Avatar", false],
      ["description", "textarea", "Description", false],
      ["members", "unsupported", "Members", false],
      ["name", "text", "Name", true, "Discussion name..."],
      ["settings", "group", "Settings", false, [
        ["settings.allowAttachments", "boolean", "Allow attachments", false],
        ["settings.allowImages", "boolean", "Allow images", false],
        ["settings.allowVideos", "boolean", "Allow videos", false],
        ["settings.maxMessageLength", "number", "Max message length", false],
      ]],
    ]);
    expect(missingRequired(spec, {})).toEqual(["name"]);
    expect(missingRequired(spec, { name: "  " })).toEqual(["name"]);
    expect(missingRequired(spec, { name: "Team" })).toEqual([]);
  });

  it("collects the document: nested values, numbers, empty optionals left out, the base kept, a new one with its write rules", () => {
    const spec = buildForm(discussion.schema, discussion.capabilities, discussion.writeRules, "en");
    let values = setPath({ name: "Team", description: "" }, "settings.maxMessageLength", "500");
    values = setPath(values, "settings.allowImages", true);
    const doc = collect(spec, values, newDocumentBase(spec));
    expect(doc).toEqual({
      write: discussion.writeRules,
      name: "Team",
      settings: { allowImages: true, maxMessageLength: 500 },
    });
    // An edit keeps what the form does not show and drops what was cleared.
    const edited = collect(spec, { name: "Team 2", description: "" }, { uid: "u", name: "Team", description: "old", members: [1] });
    expect(edited).toEqual({ uid: "u", name: "Team 2", members: [1] });
  });

  it("a list of texts (tags) is a list field: its placeholder given, its items cleaned when collected", () => {
    const tags = { type: "array", required: false, label: { en: "Tags", fi: "Tunnisteet" }, items: { type: "string", required: false } };
    const view = { ...discussion.schema, fields: { ...discussion.schema.fields, tags } };
    const spec = buildForm(view, discussion.capabilities, discussion.writeRules, "en", { placeholders: { tags: "Add a tag…" } });
    const field = spec.fields.find((f) => f.name === "tags")!;
    expect([field.kind, field.label, field.placeholder]).toEqual(["list", "Tags", "Add a tag…"]);
    // Arrays of anything else stay outside the form.
    expect(spec.fields.find((f) => f.name === "members")!.kind).toBe("unsupported");
    const cases: [unknown, unknown][] = [
      [[" dessert", "french ", "dessert", "", 7], ["dessert", "french"]],
      [[], undefined],
      [["  "], undefined],
      [undefined, undefined],
    ];
    for (const [given, want] of cases) {
      expect(collect(spec, { name: "Team", tags: given }, { tags: ["old"] }).tags).toEqual(want);
    }
    // A required list needs an item.
    const required = buildForm({ ...view, fields: { ...view.fields, tags: { ...tags, required: true } } }, discussion.capabilities, discussion.writeRules, "en");
    expect(missingRequired(required, { name: "Team", tags: [" "] })).toEqual(["tags"]);
    expect(missingRequired(required, { name: "Team", tags: ["a"] })).toEqual([]);
  });

  it("finds the field a refusal names", () => {
    const spec = buildForm(discussion.schema, discussion.capabilities, discussion.writeRules, "en");
    expect(fieldOfError(spec, "document.add: /name: must be at most 128 characters")).toBe("name");
    expect(fieldOfError(spec, "write-rule validation failed: settings.allowImages: Not allowed")).toBe("settings.allowImages");
    expect(fieldOfError(spec, "document.save: schema validation failed: 1 error(s)")).toBeUndefined();
    expect(fieldOfError(spec, "nickname too long")).toBeUndefined();
  });
});
