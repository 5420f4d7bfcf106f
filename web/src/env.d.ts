declare const __UI_VERSION__: string;
declare module "virtual:flags" {
  export const FLAGS: Record<string, string>;
}
