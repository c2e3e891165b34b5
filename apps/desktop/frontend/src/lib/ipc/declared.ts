// The types of the contract the pages declare themselves: the error record,
// which the pages' error model owns with its diagnostic, and the pages' own
// names for a notice and a section. Everything else of the contract is
// generated from the native tables (./contract.generated.ts).
import type { AppError } from '$lib/errors/app-error';

export type { AppError };

export interface NoticeRef {
  id: string;
  generation: number;
}

export type SectionId = 'overview' | 'history' | 'commands' | 'autoreplace' | 'files' | 'settings' | 'help';
