// The hash router: the route is the location hash without its "#", and any hash that is not a
// known route id (including none) means the Overview.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { ROUTE_IDS, type RouteId } from './context';

export function routeFromHash(hash: string): RouteId {
  const id = hash.startsWith('#') ? hash.slice(1) : hash;
  return (ROUTE_IDS as readonly string[]).includes(id) ? (id as RouteId) : 'overview';
}

// The active route and the way to change it. The route follows every "hashchange"; navigating
// assigns the hash and lets that event update the route, except when the hash already names the
// target: then no event would come, so the route is set directly.
export function useHashRoute(): [RouteId, (route: RouteId) => void] {
  const [route, setRoute] = useState<RouteId>(() => routeFromHash(window.location.hash));

  useEffect(() => {
    const follow = () => setRoute(routeFromHash(window.location.hash));
    window.addEventListener('hashchange', follow);
    // The hash may have changed between the first render and this subscription.
    follow();
    return () => window.removeEventListener('hashchange', follow);
  }, []);

  const navigate = useCallback((next: RouteId) => {
    if (window.location.hash === `#${next}`) {
      setRoute(next);
    } else {
      window.location.hash = next;
    }
  }, []);

  return [route, navigate];
}
