// Draws its children into another node of the document (document.body for
// a dialog that makes the rest of the page inert), as a render root of its
// own kept in step with every draw of its parent. Preact's compatibility
// layer has a portal too, but loading it changes what onChange means for
// every input of the page.
import { render } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

export function Portal({ into, children }) {
  const host = useRef(null);
  if (!host.current && typeof document !== "undefined") host.current = document.createElement("div");
  useLayoutEffect(() => {
    const node = host.current;
    (into ?? document.body).appendChild(node);
    return () => {
      render(null, node);
      node.remove();
    };
  }, [into]);
  useLayoutEffect(() => {
    render(children, host.current);
  });
  return null;
}
