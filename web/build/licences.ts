// A build step that lists the licence of every npm package bundled into the
// interface, written beside the bundle as one text file. Only packages whose
// modules actually end up in a chunk are listed, so development tools never
// appear and nothing bundled is left out.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join, sep } from 'node:path';
import type { Plugin } from 'vite';

interface Bundled {
  name: string;
  version: string;
  license: string;
  text: string;
}

// The root folder of the package that holds a module file, or '' when the
// module is not from node_modules.
function packageRoot(moduleId: string): string {
  const marker = `${sep}node_modules${sep}`;
  const at = moduleId.lastIndexOf(marker);
  if (at < 0) return '';
  const rest = moduleId.slice(at + marker.length).split(sep);
  const depth = rest[0].startsWith('@') ? 2 : 1;
  return moduleId.slice(0, at + marker.length) + rest.slice(0, depth).join(sep);
}

function licenceText(root: string): string {
  const file = readdirSync(root).find((f) => /^licen[cs]e(\.(md|txt))?$/i.test(f));
  return file ? readFileSync(join(root, file), 'utf8').trim() : '';
}

function describe(root: string): Bundled {
  const pkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
  return { name: pkg.name, version: pkg.version, license: pkg.license ?? 'UNKNOWN', text: licenceText(root) };
}

export function licences(fileName: string): Plugin {
  return {
    name: 'morvane-licences',
    apply: 'build',
    generateBundle(_options, bundle) {
      const roots = new Set<string>();
      for (const output of Object.values(bundle)) {
        if (output.type !== 'chunk') continue;
        for (const id of output.moduleIds) {
          const root = packageRoot(id.replace(/\0/g, '').split('?')[0]);
          if (root && existsSync(join(root, 'package.json'))) roots.add(root);
        }
      }
      const packages = [...roots].map(describe).sort((a, b) => a.name.localeCompare(b.name));
      const seen = new Set<string>();
      const parts = packages
        .filter((p) => !seen.has(p.name) && seen.add(p.name))
        .map((p) => [`${p.name} ${p.version}`, `License: ${p.license}`, '', p.text || '(no licence file shipped)'].join('\n'));
      const header = `Packages bundled into app.js and their licences (${packages.length}).`;
      this.emitFile({ type: 'asset', fileName, source: [header, ...parts].join('\n\n' + '-'.repeat(72) + '\n\n') + '\n' });
    },
  };
}
