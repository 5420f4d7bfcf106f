export const below = (s: string) => s.length;
