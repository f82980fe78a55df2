// An independent Logix client (st-ethernet-ip) against the simulator: it must list the image's
// controller and program tags and read the values the image holds.
// Usage: node check.js HOST SLOT IMAGE.json
"use strict";
const fs = require("fs");
const path = require("path");
const { Controller, Tag } = require(path.join(__dirname, "node_modules", "st-ethernet-ip"));

const [host, slot, imageFile] = process.argv.slice(2);
const image = JSON.parse(fs.readFileSync(imageFile, "utf8"));

const expectedTags = [];
const scalars = [];  // [program or null, name, type, value]
const add = (program, tag) => {
  expectedTags.push((program ? "Program:" + program + "." : "") + tag.name);
  if (!tag.dims && ["BOOL", "SINT", "INT", "DINT", "REAL", "LINT"].includes(tag.type)) {
    scalars.push([program, tag.name, tag.type, tag.value === undefined ? (tag.type === "BOOL" ? false : 0) : tag.value]);
  }
};
for (const tag of image.controller_tags || []) add(null, tag);
for (const [program, tags] of Object.entries(image.programs || {})) for (const tag of tags) add(program, tag);

const same = (type, got, want) => {
  if (type === "REAL") return got === Math.fround(want);
  if (type === "LINT") return BigInt(got) === BigInt(want);
  return got === want;
};

const plc = new Controller();
const problems = [];
plc.connect(host, Number(slot)).then(async () => {
  const listed = plc.tagList.map(t => (t.program ? "Program:" + t.program + "." : "") + t.name).sort();
  const want = [...expectedTags].sort();
  if (JSON.stringify(listed) !== JSON.stringify(want)) {
    problems.push("tag list differs:\n  listed   " + listed.join(", ") + "\n  expected " + want.join(", "));
  }
  for (const [program, name, type, value] of scalars) {
    const tag = program ? new Tag(name, program) : new Tag(name);
    await plc.readTag(tag);
    if (!same(type, tag.value, value)) problems.push(`${tag.name}: read ${tag.value}, the image holds ${value}`);
  }
  plc.destroy();
  if (problems.length) {
    console.error(problems.join("\n"));
    process.exit(1);
  }
  console.log(`st-ethernet-ip listed ${listed.length} tags and read ${scalars.length} values as the image holds them`);
  process.exit(0);
}).catch(error => {
  console.error("st-ethernet-ip failed: " + (error && error.message ? error.message : error));
  process.exit(1);
});
