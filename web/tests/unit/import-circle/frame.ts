// A frame that exports a type its page imports back: the shape of a circle.
import { page } from "./page";
export interface Api {
  name: string;
}
export const frame = () => page({ name: "x" });
