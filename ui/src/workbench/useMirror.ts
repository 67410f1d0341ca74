// State that async operations read after their awaits: the ref is updated with the state.

import { type MutableRefObject, useCallback, useRef, useState } from "react";

export function useMirror<T>(initial: T): [T, MutableRefObject<T>, (value: T) => void] {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, ref, set];
}
