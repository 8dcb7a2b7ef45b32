#!/usr/bin/env node
// Fails when modules under a folder (src by default) import one another in a loop, naming each
// loop's files. Type-only and lazy imports count: a loop of them still ties the modules together.
// Usage: node tools/check-import-cycles.mjs [folder]
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const kExtensions = [".ts", ".tsx", ".mjs", ".js"];
// `import … from "x"`, `export … from "x"`, `import "x"` and `import("x")`.
const kImport = /(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g;

function sources(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) found.push(...sources(path));
    else if (kExtensions.some((extension) => name.endsWith(extension))) found.push(path);
  }
  return found;
}

function resolveImport(from, specifier) {
  if (!specifier.startsWith(".")) return null;
  const base = resolve(dirname(from), specifier);
  const candidates = [base, ...kExtensions.map((extension) => base + extension)];
  candidates.push(...kExtensions.map((extension) => join(base, `index${extension}`)));
  return candidates.find((path) => existsSync(path) && statSync(path).isFile()) ?? null;
}

// The files' import graph: file -> the files it imports.
export function importGraph(folder) {
  const graph = new Map();
  for (const file of sources(folder)) {
    const text = readFileSync(file, "utf8");
    const targets = new Set();
    for (const match of text.matchAll(kImport)) {
      const target = resolveImport(file, match[1]);
      if (target) targets.add(target);
    }
    graph.set(file, [...targets]);
  }
  return graph;
}

// The strongly connected parts with more than one file, or a file importing itself (Tarjan).
export function importLoops(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const loops = [];
  let next = 0;
  const visit = (file) => {
    index.set(file, next);
    low.set(file, next);
    next++;
    stack.push(file);
    onStack.add(file);
    for (const target of graph.get(file) ?? []) {
      if (!index.has(target)) {
        visit(target);
        low.set(file, Math.min(low.get(file), low.get(target)));
      } else if (onStack.has(target)) {
        low.set(file, Math.min(low.get(file), index.get(target)));
      }
    }
    if (low.get(file) !== index.get(file)) return;
    const part = [];
    let member;
    do {
      member = stack.pop();
      onStack.delete(member);
      part.push(member);
    } while (member !== file);
    if (part.length > 1 || (graph.get(file) ?? []).includes(file)) loops.push(part.sort());
  };
  for (const file of graph.keys()) if (!index.has(file)) visit(file);
  return loops;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const folder = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "src"));
  const loops = importLoops(importGraph(folder));
  for (const loop of loops) console.error(`import loop: ${loop.map((file) => relative(folder, file)).join(" ↔ ")}`);
  if (loops.length) process.exit(1);
  console.log(`no import loops in ${folder}`);
}
