import type { HandleClientError } from '@sveltejs/kit';
import { startPage } from '$lib/app-start';
import { expectedError, normalizeError } from '$lib/errors/app-error';
import { surfaceForPath } from '$lib/ipc/commands';
import { ROUTE_NOT_FOUND, ROUTE_UNEXPECTED } from '$lib/errors/fallbacks';

startPage();

export const handleError: HandleClientError = ({ error, event, status }) => {
  if (status === 404) return expectedError(ROUTE_NOT_FOUND);
  return normalizeError(
    error,
    { surface: surfaceForPath(event.url.pathname), operation: 'sveltekit.handle_error' },
    ROUTE_UNEXPECTED
  );
};
