// The seven sections of the main window, in sidebar order.
import type { SectionId } from '$lib/ipc/contract';

export type { SectionId };

export interface SectionInfo {
  id: SectionId;
  label: string;
  /** Mounted on its first visit (and then kept), not with the page. */
  lazy: boolean;
  /** The dictation hint may open while this section is active. */
  hintAllowed: boolean;
}

export const SECTIONS: readonly SectionInfo[] = [
  { id: 'overview', label: 'Обзор', lazy: false, hintAllowed: true },
  { id: 'history', label: 'История', lazy: false, hintAllowed: false },
  { id: 'commands', label: 'Команды', lazy: true, hintAllowed: false },
  { id: 'autoreplace', label: 'Автозамена', lazy: true, hintAllowed: false },
  { id: 'files', label: 'Аудио и видео', lazy: false, hintAllowed: false },
  { id: 'settings', label: 'Настройки', lazy: true, hintAllowed: true },
  { id: 'help', label: 'Как пользоваться?', lazy: false, hintAllowed: true }
];

export function isSectionId(value: unknown): value is SectionId {
  return SECTIONS.some((s) => s.id === value);
}

export function sectionInfo(id: SectionId): SectionInfo {
  return SECTIONS.find((s) => s.id === id) as SectionInfo;
}

/** The initial section from the page's `section` parameter: anything else is the overview. */
export function initialSection(value: string | null): SectionId {
  return isSectionId(value) ? value : 'overview';
}

/** The page address a section reports to the analytics counter. */
export function sectionAddress(id: SectionId): string {
  return id === 'overview' ? '#/' : `#/${id}`;
}

export type SettingsTarget =
  'microphone' | 'microphone-test' | 'microphone-optimization' | 'hotkey' | 'notify-on-empty-result' | 'profile';

/** The window title: "Voxmerin", " Preview" on the preview channel, and the administrator note. */
export function windowTitle(preview: boolean, elevated: boolean): string {
  return `Voxmerin${preview ? ' Preview' : ''}${elevated ? ' (с правами администратора)' : ''}`;
}

/** What a `desktop-section-requested` event asks of the frame. */
export type SectionRequestAction =
  { kind: 'focus-settings'; target: string } | { kind: 'select'; section: SectionId } | { kind: 'ignore' };

export function sectionRequestAction(payload: unknown): SectionRequestAction {
  if (typeof payload !== 'object' || payload === null) return { kind: 'ignore' };
  const { section, settingsTarget } = payload as { section?: unknown; settingsTarget?: unknown };
  if (section === 'settings' && typeof settingsTarget === 'string' && settingsTarget !== '') {
    return { kind: 'focus-settings', target: settingsTarget };
  }
  return isSectionId(section) ? { kind: 'select', section } : { kind: 'ignore' };
}
