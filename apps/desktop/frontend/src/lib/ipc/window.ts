// The current window's services from the desktop shell: the window controls,
// its close request and files dragged over it.
import { listen, shellOperation } from './bridge';

export const CLOSE_REQUESTED_EVENT = 'voxmerin://close-requested';
export const DRAG_DROP_EVENT = 'voxmerin://drag-drop';

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position?: { x: number; y: number } }
  | { type: 'over'; position?: { x: number; y: number } }
  | { type: 'drop'; paths: string[]; position?: { x: number; y: number } }
  | { type: 'leave' };

export interface ShellWindow {
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  startDragging(): Promise<unknown>;
  onCloseRequested(handler: () => void): Promise<() => void>;
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void>;
}

async function subscribe<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const stop = await listen<T>(event, (e) => handler(e.payload));
  return () => {
    stop().catch(() => {});
  };
}

export const currentShellWindow: ShellWindow = {
  minimize: () => shellOperation('window.minimize'),
  toggleMaximize: () => shellOperation('window.toggle_maximize'),
  close: () => shellOperation('window.close'),
  startDragging: () => shellOperation('window.start_dragging'),
  onCloseRequested: (handler) => subscribe<unknown>(CLOSE_REQUESTED_EVENT, () => handler()),
  onDragDrop: (handler) => subscribe<DragDropEvent>(DRAG_DROP_EVENT, handler)
};
