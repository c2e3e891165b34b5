// Fallbacks shared by the pages: what is shown when a failure is not already an AppError.
import type { Fallback } from './app-error';

export const ROUTE_UNEXPECTED: Fallback = {
  code: 'route_unexpected',
  message: 'Произошла непредвиденная ошибка.',
  recovery: 'Перезапустите интерфейс или вернитесь в главное окно.'
};
export const ROUTE_NOT_FOUND: Fallback = {
  code: 'route_not_found',
  message: 'Этот раздел не найден.',
  recovery: 'Вернитесь в главное окно.'
};
export const WIDGET_LOAD_FAILED: Fallback = { code: 'widget_load_failed', message: 'Виджет временно недоступен.' };
export const WIDGET_SUBSCRIPTION_FAILED: Fallback = {
  code: 'widget_subscription_failed',
  message: 'Виджет временно недоступен.'
};
export const WIDGET_AUDIO_CHANNEL_FAILED: Fallback = {
  code: 'widget_audio_channel_failed',
  message: 'Не удалось подключить индикатор микрофона.'
};
export const WIDGET_AUDIO_UNAVAILABLE: Fallback = {
  code: 'widget_audio_unavailable',
  message: 'Не удалось показать уровень микрофона.'
};
export const NOTIFICATION_RUNTIME_FAILED: Fallback = {
  code: 'notification_runtime_failed',
  message: 'Уведомления временно недоступны.'
};
export const NOTIFICATION_COMMAND_FAILED: Fallback = {
  code: 'notification_command_failed',
  message: 'Не удалось обновить уведомление.'
};
const RETRY = 'Повторите действие.';
export const NOTIFICATION_CLOSE_FAILED: Fallback = {
  code: 'notification_close_failed',
  message: 'Не удалось закрыть уведомление.',
  recovery: RETRY
};
export const NOTIFICATION_HIDDEN_FAILED: Fallback = {
  code: 'notification_hidden_failed',
  message: 'Не удалось скрыть уведомление.',
  recovery: RETRY
};
export const NOTIFICATION_ACTION_FAILED: Fallback = {
  code: 'notification_action_failed',
  message: 'Не удалось выполнить действие из уведомления.',
  recovery: RETRY
};
