import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  envPrefix: 'VOXMERIN_',
  build: {
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        // Keep the UI libraries out of the start-up chunk that every page loads.
        manualChunks(id) {
          if (/node_modules\/(svelte|esm-env|clsx)\//.test(id)) return 'svelte';
          if (/node_modules\/(tailwind-merge|tailwind-variants|lucide-svelte)\//.test(id)) return 'ui';
          if (/node_modules\/(bits-ui|@floating-ui|svelte-toolbelt|runed|tabbable|focus-trap)\//.test(id)) return 'ui-dialogs';
          return undefined;
        }
      }
    }
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node'
  }
});
