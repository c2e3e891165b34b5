// The page's one global error: written by the page-wide handlers, cleared by
// the page that shows it.
import { writable, type Readable } from 'svelte/store';
import type { AppError } from './app-error';

const store = writable<AppError | null>(null);

export const globalError: Readable<AppError | null> = { subscribe: store.subscribe };

export function setGlobalError(error: AppError | null): void {
  store.set(error);
}

export function clearGlobalError(): void {
  store.set(null);
}
