// The desktop shell's file dialogs for the pages (see bridge.ts: "dialog.*").
import { shellOperation } from './bridge';

export interface FileFilter {
  name: string;
  /** Extensions without the dot. */
  extensions: readonly string[];
}

/** The open-file dialog with multiple choice: the chosen paths, or null when it was closed without a choice. */
export async function openFilesDialog(filters: readonly FileFilter[]): Promise<string[] | null> {
  const value = await shellOperation('dialog.open', { multiple: true, filters: filters.map((f) => ({ ...f })) });
  return Array.isArray(value) ? value.filter((p): p is string => typeof p === 'string') : null;
}
