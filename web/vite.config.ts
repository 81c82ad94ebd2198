import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { licences } from './build/licences.ts';

// One script and one stylesheet with fixed names: the servers let exactly
// these files (and index.html, the icon and the legal pages) through before
// sign-in, so the bundle must never split into extra chunks.
export default defineConfig({
  plugins: [react(), licences('app.js.LEGAL.txt')],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: '',
    cssCodeSplit: false,
    modulePreload: false,
    chunkSizeWarningLimit: 2000,
    assetsInlineLimit: 100000,
    rolldownOptions: {
      output: {
        entryFileNames: 'app.js',
        chunkFileNames: 'app-[name].js',
        assetFileNames: (asset) => (asset.names.some((n) => n.endsWith('.css')) ? 'app.css' : '[name][extname]'),
        codeSplitting: false,
      },
    },
  },
});
