export const UiDictionary = {} as const;
