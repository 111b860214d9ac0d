import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { Avatar } from './Avatar';

const host = __QB_SETTINGS__.imageHosts[0] ?? 'missing-image-host';
const picture = (name: string) => `https://${host}/icons/${name}.png`;

describe('Avatar', () => {
  it.each([
    ['plain http', `http://${host}/icons/1.png`],
    ['a host outside the allowed set', 'https://elsewhere.example/icons/1.png'],
    ['no address', null],
  ])('shows initials without requesting a picture for %s', (_case, src) => {
    const { container } = render(<Avatar src={src} label="Miss Fortune" size="large" />);
    expect(container.querySelector('img')).toBeNull();
    const fallback = container.querySelector('.icon-avatar');
    expect(fallback?.className).toBe('icon-avatar icon-avatar-large icon-avatar-fallback');
    expect(fallback?.getAttribute('data-initials')).toBe('MF');
    expect(fallback?.getAttribute('aria-hidden')).toBe('true');
  });

  it('shows a safe picture without alt text or referrer', () => {
    const { container } = render(<Avatar src={picture('7')} label="Ahri" size="small" />);
    const image = container.querySelector('img');
    expect(image?.getAttribute('src')).toBe(picture('7'));
    expect(image?.getAttribute('alt')).toBe('');
    expect(image?.getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(image?.className).toBe('icon-avatar icon-avatar-small');
  });

  it('falls back to initials when the picture fails, and tries again for a new address', () => {
    const { container, rerender } = render(<Avatar src={picture('1')} label="Ahri" />);
    fireEvent.error(container.querySelector('img') as HTMLImageElement);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.icon-avatar-fallback')?.getAttribute('data-initials')).toBe(
      'AH',
    );

    rerender(<Avatar src={picture('2')} label="Ahri" />);
    expect(container.querySelector('img')?.getAttribute('src')).toBe(picture('2'));

    // The second picture loads; the first address failed before, and coming back to it is a
    // fresh attempt as well.
    fireEvent.load(container.querySelector('img') as HTMLImageElement);
    rerender(<Avatar src={picture('1')} label="Ahri" />);
    expect(container.querySelector('img')?.getAttribute('src')).toBe(picture('1'));
    fireEvent.error(container.querySelector('img') as HTMLImageElement);
    expect(container.querySelector('.icon-avatar-fallback')?.getAttribute('data-initials')).toBe(
      'AH',
    );
  });
});
