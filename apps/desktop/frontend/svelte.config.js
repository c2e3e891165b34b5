import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Plain folder of static files; the desktop program embeds it.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, precompress: false, strict: true }),
    // The pages run from the program's own asset scheme; no remote origins.
    // Asset paths are absolute ("/_app/immutable/…"), so a page served for a
    // nested address (/widget/, /no/such/page) still finds its files.
    paths: { relative: false },
    // A fixed front-end version keeps the build output reproducible.
    version: { name: process.env.VOXMERIN_FRONTEND_VERSION || '1790956920355', pollInterval: 0 }
  }
};

export default config;
