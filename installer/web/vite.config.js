// Build of the installer page: relative asset paths (the server serves the tree at "/"), no public folder.
// The CMake build names the output folder (--outDir), one in each build folder.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  base: './',
  publicDir: false,
  plugins: [react()],
  build: {
    emptyOutDir: true,
  },
});
