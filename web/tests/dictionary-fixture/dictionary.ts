export const UiDictionary = {
  "Dobrze": "Good",
  "Od {0}": "From {1}",
  "Z {1} do {0}": "From {1} to {0}",
  "Nikt mnie nie używa": "Nobody uses me",
} as const;
