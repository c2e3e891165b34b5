// See https://svelte.dev/docs/kit/types#app.d.ts
import type { AppError as VoxmerinAppError } from '$lib/errors/app-error';

declare global {
  namespace App {
    // The page error of a failed route is always an AppError.
    // eslint-disable-next-line @typescript-eslint/no-empty-object-type
    interface Error extends VoxmerinAppError {}
  }
}

export {};
