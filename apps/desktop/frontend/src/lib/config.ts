// Build-time settings of the front end, the same in every page. Set them with
// environment variables when building (an empty value counts as unset):
//   VOXMERIN_SENTRY_DSN, VOXMERIN_SENTRY_ENVIRONMENT, VOXMERIN_RELEASE_ID,
//   VOXMERIN_BUILD_NUMBER, VOXMERIN_DISPLAY_VERSION, VOXMERIN_SENTRY_DISABLED,
//   VOXMERIN_ANALYTICS_ENABLED, VOXMERIN_ANALYTICS_COUNTER_ID, VOXMERIN_ANALYTICS_SCRIPT_URL.
// No DSN is compiled in by default, so nothing is reported; the analytics
// counter stays out of the build unless VOXMERIN_ANALYTICS_ENABLED is "1".
export interface BuildSettings {
  dsn: string | undefined;
  environment: string | undefined;
  releaseId: string | undefined;
  buildNumber: string | undefined;
  displayVersion: string | undefined;
  disabled: string | boolean | undefined;
  analyticsEnabled: boolean;
  analyticsCounterId: string | undefined;
  analyticsScriptUrl?: string;
}

const env = import.meta.env;

export const buildSettings: BuildSettings = {
  dsn: env.VOXMERIN_SENTRY_DSN,
  environment: env.VOXMERIN_SENTRY_ENVIRONMENT ?? 'production',
  releaseId: env.VOXMERIN_RELEASE_ID ?? 'voxmerin-desktop@2026.1002.416',
  buildNumber: env.VOXMERIN_BUILD_NUMBER ?? '416',
  displayVersion: env.VOXMERIN_DISPLAY_VERSION ?? '2026.1002.416',
  disabled: env.VOXMERIN_SENTRY_DISABLED ?? '0',
  analyticsEnabled: env.VOXMERIN_ANALYTICS_ENABLED === '1',
  analyticsCounterId: env.VOXMERIN_ANALYTICS_COUNTER_ID,
  analyticsScriptUrl: env.VOXMERIN_ANALYTICS_SCRIPT_URL
};
