export function Logo({ size = 28 }: { size?: number }) {
  return <img src="/morvane.svg" width={size} height={size} alt="" aria-hidden="true" />;
}
