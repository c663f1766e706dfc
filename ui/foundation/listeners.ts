// Change listeners of a module-level store: each subscription is its own entry (the same
// callback may subscribe twice), and one faulty listener never keeps the others from
// hearing about a change.
export type Listener = () => void;

export function createListeners(what: string): { subscribe: (listener: Listener) => () => void; notify: () => void } {
  const listeners = new Set<Listener>();
  return {
    subscribe(listener) {
      const own = () => listener();
      listeners.add(own);
      return () => {
        listeners.delete(own);
      };
    },
    notify() {
      for (const listener of [...listeners]) {
        try {
          listener();
        } catch (e) {
          console.error(`[vellumox] ${what} listener failed`, e);
        }
      }
    },
  };
}
