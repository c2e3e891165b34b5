// The visual vocabulary of the shared button: variant, tone, size and shape.
// Sizes are pixels, whatever the page's root font size (which grows with the
// main window): a button is as large in the small windows as in the main one.
import { tv, type VariantProps } from 'tailwind-variants';

export const buttonVariants = tv({
  base: [
    'relative inline-flex items-center justify-center gap-[6px] text-[14px] leading-[20px] font-normal whitespace-nowrap select-none',
    'outline-2 outline-offset-2 outline-transparent focus-visible:outline-[#34d399]',
    'transition-[outline-color,box-shadow,border-color,background-color,color,opacity,filter] duration-[var(--focus-duration)] ease-[var(--focus-ease)]',
    '[&_svg]:pointer-events-none [&_svg:not([class*=size-])]:size-[16px] [&_svg]:shrink-0',
    '[&:not([aria-disabled=true])]:active:brightness-[.94]',
    'aria-[current=page]:bg-linear-to-r aria-[current=page]:from-[oklch(69.6%_.17_162.48/.35)] aria-[current=page]:to-transparent aria-[current=page]:text-white'
  ],
  variants: {
    variant: {
      solid: 'font-semibold border-0',
      soft: 'border-0 bg-linear-135 backdrop-brightness-110',
      outline: 'border bg-linear-135 backdrop-brightness-110',
      ghost: 'bg-transparent border-0',
      link: 'bg-transparent border-0 px-0 hover:underline',
      brand: 'bg-transparent border-0 hover:brightness-125',
      surface: 'border border-[#e2fff70d] bg-[#e8fff70b] backdrop-brightness-110',
      dropzone: 'border border-dashed border-[#e2fff71f] bg-[#e8fff70b]',
      secondary: 'border border-[#e2fff70d] bg-[#e8fff70b] text-[oklch(96.7%_.001_286.375)] backdrop-brightness-110',
      field: 'border border-[#e2fff70d] bg-[#e8fff70b] text-[oklch(96.7%_.001_286.375)] backdrop-brightness-110'
    },
    tone: {
      accent: '',
      neutral: '',
      muted: '',
      'success-muted': '',
      danger: '',
      'danger-muted': '',
      warning: ''
    },
    size: {
      xs: 'h-[28px] px-[10px] text-[12px] [&_svg:not([class*=size-])]:size-[12px]',
      sm: 'h-[32px] px-[12px]',
      md: 'h-[36px] px-[16px]',
      compact: 'h-[36px] px-[12px] font-medium whitespace-normal leading-[21px]',
      header: 'h-[38px] px-[16px]',
      dialog: 'h-[39px] px-[17px] font-semibold',
      'dialog-action': 'h-[42px] px-[16px] gap-[8px] font-medium',
      lg: 'h-[40px] px-[20px]',
      xl: 'h-[44px] px-[20px] leading-[21px]',
      'icon-xs': 'size-[28px] [&_svg:not([class*=size-])]:size-[12px]',
      'icon-inline': 'size-[20px]',
      'icon-sm': 'size-[32px]',
      'icon-action': 'size-[34px]',
      icon: 'size-[36px]',
      'icon-lg': 'size-[40px]',
      'icon-xl': 'size-[44px]',
      content: 'h-auto p-0',
      titlebar: 'h-[30px] w-[44px]'
    },
    shape: {
      default: 'rounded-[10px]',
      compact: 'rounded-[8px]',
      field: 'rounded-[14px]',
      dialog: 'rounded-[9px]',
      card: 'rounded-[16px] overflow-hidden whitespace-normal',
      dropzone: 'rounded-[16px] overflow-hidden whitespace-normal',
      pill: 'rounded-full',
      square: 'rounded-none'
    },
    elevation: {
      none: '',
      sm: 'shadow-sm shadow-black/30'
    },
    disabled: {
      true: 'cursor-not-allowed',
      false: 'cursor-pointer'
    },
    faded: {
      true: 'opacity-[.58]',
      false: ''
    }
  },
  compoundVariants: [
    // solid fills
    {
      variant: 'solid',
      tone: 'accent',
      class: 'bg-[oklch(69.6%_.17_162.48)] hover:bg-[oklch(76.5%_.177_163.223)] text-[oklch(26.2%_.051_172.552)]'
    },
    {
      variant: 'solid',
      tone: ['neutral', 'muted', 'success-muted', 'danger-muted'],
      class:
        'font-normal bg-secondary hover:bg-[color-mix(in_oklch,var(--color-secondary),white_7%)] text-[oklch(96.7%_.001_286.375)]'
    },
    { variant: 'solid', tone: 'danger', class: 'bg-[oklch(63%_.2_25)] hover:bg-[oklch(68%_.2_25)] text-white' },
    { variant: 'solid', tone: 'warning', class: 'bg-[oklch(75%_.16_75)] hover:bg-[oklch(80%_.16_75)] text-[oklch(20%_.04_75)]' },
    { variant: 'solid', shape: 'dialog', class: 'border border-white/10' },
    // tone text colours of the other variants
    {
      variant: ['soft', 'outline', 'ghost', 'link', 'brand', 'surface', 'dropzone'],
      tone: 'accent',
      class: 'text-[color-mix(in_oklch,var(--color-primary),white_20%)]'
    },
    {
      variant: ['soft', 'outline', 'ghost', 'link', 'brand', 'surface', 'dropzone'],
      tone: ['neutral', 'muted', 'success-muted', 'danger-muted'],
      class: 'text-[oklch(70.5%_.015_286.067)]'
    },
    { variant: ['outline', 'ghost', 'surface'], tone: ['neutral', 'muted'], class: 'hover:text-[oklch(96.7%_.001_286.375)]' },
    {
      variant: ['soft', 'outline', 'ghost', 'link', 'brand', 'surface', 'dropzone'],
      tone: 'danger',
      class: 'text-[oklch(76%_.15_25)]'
    },
    {
      variant: ['soft', 'outline', 'ghost', 'link', 'brand', 'surface', 'dropzone'],
      tone: 'warning',
      class: 'text-[oklch(82%_.14_75)]'
    },
    // soft and outline backgrounds
    {
      variant: ['soft', 'outline'],
      tone: 'accent',
      class: 'from-[oklch(69.6%_.17_162.48/.18)] to-[oklch(69.6%_.17_162.48/.08)] border-[oklch(69.6%_.17_162.48/.4)]'
    },
    {
      variant: ['soft', 'outline'],
      tone: ['neutral', 'muted', 'success-muted', 'danger-muted'],
      class: 'from-[#e8fff710] to-[#e8fff706] border-[#e2fff71a]'
    },
    {
      variant: ['soft', 'outline'],
      tone: 'danger',
      class: 'from-[oklch(63%_.2_25/.2)] to-[oklch(63%_.2_25/.08)] border-[oklch(63%_.2_25/.45)]'
    },
    {
      variant: ['soft', 'outline'],
      tone: 'warning',
      class: 'from-[oklch(75%_.16_75/.2)] to-[oklch(75%_.16_75/.08)] border-[oklch(75%_.16_75/.45)]'
    },
    {
      variant: 'soft',
      tone: 'neutral',
      shape: 'dialog',
      class: 'bg-none bg-transparent border border-white/10 text-[#c9cdd5] hover:text-[#f4f4f5]'
    },
    {
      variant: 'soft',
      tone: 'warning',
      shape: 'dialog',
      class: 'bg-none bg-[#ca972e2b] border border-[#deae4947] text-[#f4d899]'
    },
    { variant: 'ghost', class: 'hover:bg-[#e8fff70d]' },
    { variant: 'ghost', tone: 'danger', class: 'text-[oklch(70.5%_.015_286.067)] hover:text-[oklch(76%_.15_25)]' },
    { variant: ['surface', 'secondary', 'field'], tone: 'success-muted', class: 'hover:bg-[oklch(69.6%_.17_162.48/.12)]' },
    { variant: ['surface', 'secondary', 'field'], tone: 'danger-muted', class: 'hover:bg-[oklch(63%_.2_25/.12)]' },
    { size: ['xl', 'icon-xl'], shape: 'default', class: 'rounded-[12px]' }
  ],
  defaultVariants: {
    variant: 'solid',
    tone: 'accent',
    size: 'md',
    shape: 'default',
    elevation: 'none',
    disabled: false,
    faded: false
  }
});

export type ButtonVariants = VariantProps<typeof buttonVariants>;
export type ButtonVariant = NonNullable<ButtonVariants['variant']>;
export type ButtonTone = NonNullable<ButtonVariants['tone']>;
export type ButtonSize = NonNullable<ButtonVariants['size']>;
export type ButtonShape = NonNullable<ButtonVariants['shape']>;

/** A button counts as disabled when disabled, busy, pending or aria-disabled. */
export function isButtonDisabled(p: {
  disabled?: boolean;
  busy?: boolean;
  pending?: boolean;
  ariaDisabled?: boolean | 'true' | 'false' | string | null;
}): boolean {
  return Boolean(p.disabled || p.busy || p.pending || p.ariaDisabled === true || p.ariaDisabled === 'true');
}
