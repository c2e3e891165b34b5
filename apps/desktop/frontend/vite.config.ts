import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  envPrefix: 'VOXMERIN_',
  build: { sourcemap: false, reportCompressedSize: false },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: 'node'
  }
});
