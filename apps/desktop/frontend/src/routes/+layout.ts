// Every page is rendered in the browser; the build writes one static entry file per route.
export const prerender = true;
export const ssr = false;
