import { render } from "preact";
import { StrictMode } from "preact/compat";
import { AppRoot } from "./AppRoot";

export function mount(root: HTMLElement): void {
  render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
    root,
  );
}
