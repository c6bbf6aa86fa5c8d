import { defineConfig } from 'vite';

// The desktop shell's development build loads its page from http://localhost:1420/.
export default defineConfig({
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssMinify: false,
  },
});
