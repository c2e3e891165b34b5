// The error-reporting SDK, loaded on demand when reporting is configured.
import {
  BrowserClient,
  defaultStackParser,
  getDefaultIntegrations,
  linkedErrorsIntegration,
  makeFetchTransport,
  Scope
} from '@sentry/browser';
import type { ResolvedSettings } from './reporting';

type Sanitize = (event: unknown) => Record<string, unknown>;

const DROPPED = ['Breadcrumbs', 'BrowserApiErrors', 'GlobalHandlers', 'LinkedErrors'];

export function startClient(settings: ResolvedSettings, sanitize: Sanitize) {
  const client = new BrowserClient({
    dsn: settings.dsn,
    release: settings.release,
    environment: settings.environment,
    transport: makeFetchTransport,
    stackParser: defaultStackParser,
    sendDefaultPii: false,
    dataCollection: {
      userInfo: false,
      cookies: false,
      httpHeaders: false,
      httpBodies: [],
      urlQueryParams: false,
      genAI: { inputs: false, outputs: false },
      stackFrameVariables: false,
      frameContextLines: 0
    },
    integrations: [
      ...getDefaultIntegrations({}).filter((integration) => !DROPPED.includes(integration.name)),
      linkedErrorsIntegration({ limit: 8 })
    ],
    beforeBreadcrumb: () => null,
    beforeSend: (event) => sanitize(event) as never
  } as ConstructorParameters<typeof BrowserClient>[0]);
  // A scope of our own: nothing global is touched, no page handler installed.
  const scope = new Scope();
  scope.setClient(client);
  scope.setTags(
    Object.fromEntries(
      Object.entries({
        runtime: 'svelte',
        display_version: settings.displayVersion,
        build_number: settings.buildNumber
      }).filter(([, v]) => v)
    )
  );
  client.init();
  return {
    capture(error: Error, tags: Record<string, string>): string | undefined {
      return scope.clone().setTags(tags).captureException(error);
    }
  };
}
