// SPDX-License-Identifier: Apache-2.0
// An independent Logix client (st-ethernet-ip) against the simulator: it must list the image's
// controller and program tags and read the values the image holds.
// Usage: node check.js HOST SLOT IMAGE.json
"use strict";
const fs = require("fs");
const path = require("path");
const { Controller, Tag, EthernetIP } = require(path.join(__dirname, "node_modules", "st-ethernet-ip"));
const { BIT_STRING } = EthernetIP.CIP.DataTypes.Types;

const [host, slot, imageFile] = process.argv.slice(2);
const image = JSON.parse(fs.readFileSync(imageFile, "utf8"));

const expectedTags = [];
const scalars = [];  // [program or null, name, type, value]
const boolArrays = [];  // [name, BOOLs as the image holds them]
const bigArrays = [];  // [name, type, length, the first values]: arrays of more than 4 KB
const size = { SINT: 1, INT: 2, DINT: 4, REAL: 4, LINT: 8, LREAL: 8 };
const add = (program, tag) => {
  expectedTags.push((program ? "Program:" + program + "." : "") + tag.name);
  if (!tag.dims && ["BOOL", "SINT", "INT", "DINT", "REAL", "LINT"].includes(tag.type)) {
    scalars.push([program, tag.name, tag.type, tag.value === undefined ? (tag.type === "BOOL" ? false : 0) : tag.value]);
  }
  if (!program && tag.type === "BOOL" && tag.dims) {
    const n = Math.ceil(tag.dims[0] / 32) * 32;
    boolArrays.push([tag.name, Array.from({ length: n }, (_, i) => Boolean((tag.value || [])[i]))]);
  }
  if (!program && tag.dims && tag.dims.length === 1 && size[tag.type] && tag.dims[0] * size[tag.type] > 4096) {
    bigArrays.push([tag.name, tag.type, tag.dims[0], tag.value || []]);
  }
};
// TIMER, COUNTER and CONTROL status bits held in structure values: [tag, member path, bit, expected].
const statusBits = [];
const types = image.data_types || {};
const bitsOf = { TIMER: ["EN", "TT", "DN"], COUNTER: ["CU", "CD", "DN", "OV", "UN"],
                 CONTROL: ["EN", "EU", "DN", "EM", "ER", "UL", "IN", "FD"] };
for (const tag of image.controller_tags || []) {
  const members = (types[tag.type] || {}).members || [];
  for (const m of members) {
    if (!bitsOf[m.type] || m.dims) continue;
    const value = (tag.value || {})[m.name] || {};
    for (const bit of bitsOf[m.type]) statusBits.push([tag.name, m.name, bit, Boolean(value[bit])]);
  }
}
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
  // BOOL arrays element by element: the client reads word i / 32 and takes bit i % 32.
  let bools = 0;
  for (const [name, values] of boolArrays) {
    for (let i = 0; i < values.length; ++i) {
      const tag = new Tag(`${name}[${i}]`, null, BIT_STRING);
      await plc.readTag(tag);
      if (tag.value !== values[i]) problems.push(`${name}[${i}]: read ${tag.value}, the image holds ${values[i]}`);
      ++bools;
    }
  }
  // Status bits by name, and inside the whole structure as decoded from its template.
  for (const [name, member, bit, value] of statusBits) {
    const tag = new Tag(`${name}.${member}.${bit}`);
    await plc.readTag(tag);
    if (tag.value !== value) problems.push(`${name}.${member}.${bit}: read ${tag.value}, the image holds ${value}`);
    const whole = plc.newTag(name);
    await plc.readTag(whole);
    const decoded = whole.value && whole.value[member] ? whole.value[member][bit] : undefined;
    if (decoded !== value) problems.push(`${name} decoded from its template: ${member}.${bit} is ${decoded}, the image holds ${value}`);
  }
  // Arrays of more than 4 KB arrive in fragments that fit the connection.
  for (const [name, type, length, first] of bigArrays) {
    const tag = plc.newTag(name, null, false, 1, length);
    await plc.readTag(tag);
    const got = tag.value || [];
    if (got.length !== length) problems.push(`${name}: read ${got.length} elements, the image holds ${length}`);
    for (let i = 0; i < Math.min(got.length, length); ++i) {
      const want = i < first.length ? first[i] : 0;
      if (!same(type, got[i], want)) {
        problems.push(`${name}[${i}]: read ${got[i]}, the image holds ${want}`);
        break;
      }
    }
  }
  // The wall clock (class 0x8B attribute 5, local date and time as seven DINTs; the library reads it
  // for L8 controllers only). The simulator's local time is UTC, and the library builds a local Date
  // from the fields: read them back with the local getters to compare with this machine's clock.
  let clock = "no wall clock read";
  if (plc.state.controller.name.search("L8") !== -1) {
    await plc.readWallClock();
    const t = plc.state.controller.time;
    const utc = Date.UTC(t.getFullYear(), t.getMonth(), t.getDate(), t.getHours(), t.getMinutes(), t.getSeconds(),
                         t.getMilliseconds());
    const off = Math.abs(utc - Date.now()) / 1000;
    if (!(off < 5)) problems.push(`wall clock: read ${t.toString()}, ${off} s from this computer's clock`);
    clock = "the wall clock";
  }
  plc.destroy();
  if (problems.length) {
    console.error(problems.join("\n"));
    process.exit(1);
  }
  console.log(`st-ethernet-ip listed ${listed.length} tags and read ${scalars.length} values, ${bools} BOOL array ` +
              `elements, ${statusBits.length} status bits and ${bigArrays.length} arrays over 4 KB as the image holds them, ` +
              `and ${clock}`);
  process.exit(0);
}).catch(error => {
  console.error("st-ethernet-ip failed: " + (error && error.message ? error.message : error));
  process.exit(1);
});
