// Line icons drawn in the current text colour.
const PATHS = {
  logo: "M4 20V4l8 8 8-8v16M4 12h4M16 12h4",
  radio: "M4 9h16v11H4zM8 9l8-5M8 14.5a1.5 1.5 0 1 0 0 .01M13 13h4M13 16h4",
  book: "M5 4h11a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h11",
  award: "M12 3l2.5 5 5.5.8-4 3.9.9 5.5-4.9-2.6-4.9 2.6.9-5.5-4-3.9 5.5-.8z",
  antenna: "M12 10v11M8 21h8M6 4a8 8 0 0 0 0 12M18 4a8 8 0 0 1 0 12M9 7a4 4 0 0 0 0 6M15 7a4 4 0 0 1 0 6",
  devices: "M3 5h14v10H3zM7 19h6M10 15v4M19 9h2v10h-4",
  fork: "M6 3v6a4 4 0 0 0 4 4h4a4 4 0 0 1 4 4v4M18 3v4M6 21v-4",
  gear: "M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  box: "M3 7l9-4 9 4v10l-9 4-9-4zM3 7l9 4 9-4M12 11v10",
  chevron: "M6 9l6 6 6-6",
  check: "M5 12.5l4.5 4.5 9-10",
  arrow: "M12 20V4M6 10l6-6 6 6",
  heart: "M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z",
  globe: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9c-2.5-2.5-3.8-5.5-3.8-9S9.5 5.5 12 3z",
  map: "M3 6l6-2 6 2 6-2v14l-6 2-6-2-6 2zM9 4v14M15 6v14",
  share: "M20.5 5a2.5 2.5 0 1 1 0-.01M8.5 12a2.5 2.5 0 1 1 0-.01M20.5 19a2.5 2.5 0 1 1 0-.01M8.2 10.8l7.6-4.6M8.2 13.2l7.6 4.6",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon(props: { name: IconName; size?: number; class?: string }) {
  const s = props.size ?? 20;
  return (
    <svg
      class={props.class}
      width={s}
      height={s}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d={PATHS[props.name]} />
    </svg>
  );
}
